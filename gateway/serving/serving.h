// The seam of a process that serves request after request: listeners and
// their connections, waiting on many handles at once, termination
// requests, body files and worker processes. It is built only where it has
// a backend, one file named for its mechanism: serving_epoll.cpp on Linux,
// serving_named_pipe.cpp on Windows. Where it has none, the program is a
// CGI program only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"

namespace platform {

// A process that serves request after request: a large block goes back to
// the system as soon as it is freed, so the memory a peer made the process
// hold does not stay with it as free room.
void ReturnLargeBlocksWhenFreed();

// Gives the memory the process has freed back to the system where the
// allocator keeps it, so a process that serves request after request
// shrinks again after a large one.
void ReturnFreedMemory();

// True when the handle is a listener: a socket listening for connections,
// or on Windows the server end of the named pipe a web server hands its
// FastCGI processes, which is how a process started to serve many requests
// is handed its work.
bool IsListener(Handle handle);

// The next connection waiting on a listening handle, taken without waiting.
struct Accepted {
  Handle connection = kNoHandle;  // non-blocking, closed on exec; kNoHandle when none was taken
  // None was taken because the process or the system is short of
  // descriptors or memory: the connection waits, and may be taken later.
  bool shortOfResources = false;
  std::string failure;  // the listener failed in a way no wait mends: why
};
Accepted AcceptWaitingConnection(Handle listener);

// Makes reads, writes and accepts on the handle return at once where they
// would wait. A listening socket shared by several processes must be, or
// one may wait in accept for a connection another took.
void MakeNonBlocking(Handle handle);

// A connection's peer as an address check sees it.
struct PeerAddress {
  bool local = false;  // a unix socket: there is no address to check
  // The peer's IPv4 (4 bytes) or IPv6 (16 bytes) address, an IPv4 peer on
  // an IPv6 socket as its 4 IPv4 bytes; "" where it cannot be told.
  std::string bytes;
};
PeerAddress GetPeerAddress(Handle connection);

// The address an IPv4 or IPv6 text names, in the bytes GetPeerAddress
// gives (an IPv4-mapped IPv6 address as its 4 IPv4 bytes); "" when the text
// is no address.
std::string ReadIpAddress(const std::string& text);

// Ends the sending side of a connection: the peer reads the end of the
// answer while this side may still read.
void ShutdownSending(Handle connection);

// True when a connection of this listener (or this connection), closed with
// bytes unread, is reset, and the reset throws away what was sent and not
// yet taken by the peer, as TCP does: such a connection must read what its
// peer still sends before it is closed. A unix socket hands its bytes to
// the peer as they are written, and keeps them.
bool ResetsOnUnreadClose(Handle handle);

// Closes a handle this process owns.
void CloseHandle(Handle handle);

// From here on a termination request (SIGTERM) is noted instead of ending
// the process, and held back while the process works: it interrupts only
// WaitForEvents, so a request in hand is finished.
void NoteTerminationRequests();

// True once a termination request has arrived, also one still held back
// (which is looked for at most every 10 ms, so a loop may ask each turn).
bool TerminationRequested();

// Raises the number of handles the process may open to the most the
// system lets it, and returns that number; -1 where there is no such limit.
std::int64_t RaiseHandleLimit();

// The system's folder for large temporary files, where no setting names
// one: /var/tmp on POSIX (unlike /tmp, seldom memory), the user's
// temporary folder on Windows (GetTempPath: TMP, else TEMP, ...).
std::string GetTemporaryFolder();

// A new file in the directory that no other process can open and that
// disappears with its handle, for reading and writing, its position at its
// start; kNoHandle when none can be made there.
Handle OpenUnlinkedFile(const std::string& directory);

// --- Waiting on many handles at once. A set holds the handles watched
// and what for.

struct HandleEvent {
  Handle handle = kNoHandle;
  bool input = false;   // readable, at its end, or failed: the next read tells which
  bool output = false;  // writable, or failed: the next write tells which
};

// A new, empty set; kNoHandle when none can be made.
Handle OpenHandleSet();

// Watches a handle for input, output, both or neither, replacing what it
// was watched for before.
void WatchHandle(Handle set, Handle handle, bool input, bool output);

// Watches a listening handle that other processes watch too: a new
// connection wakes one of them, not all (EPOLLEXCLUSIVE on Linux).
void WatchListeningHandle(Handle set, Handle listener);

// Stops watching a handle; call it before closing the handle.
void ForgetHandle(Handle set, Handle handle);

// Waits at most the given time (-1: without a limit) for events on the
// set's handles and stores up to capacity of them; returns how many. 0 when
// the time ran out or a termination request arrived (TerminationRequested
// tells which): a termination request is let through only here.
std::size_t WaitForEvents(Handle set, HandleEvent* events, std::size_t capacity, int milliseconds);

// A read or write on a non-blocking handle that would have to wait.
constexpr std::size_t kWouldWait = SIZE_MAX;

// Reads what has arrived, up to count bytes; kWouldWait when nothing has
// yet, 0 at the end of input or on a failed read.
std::size_t ReadAvailable(Handle handle, char* buffer, std::size_t count);

// A write that failed: the peer has gone, and nothing more can be sent.
constexpr std::size_t kBrokenHandle = SIZE_MAX - 1;

// Hands the handle what it takes now, without waiting; returns how many
// bytes that was (0 when it takes none yet), or kBrokenHandle. Where writes
// finish later (a pipe on Windows), bytes count as taken only once they
// have gone: the next call must begin with the bytes not yet counted, as
// the rest of a queue does.
std::size_t WriteAvailable(Handle handle, std::string_view bytes);

// --- The handle a service manager passes ---

// The first handle a service manager passes beyond the standard three
// (descriptor 3 on POSIX), whether or not it is open; kNoHandle where
// handles are not passed that way.
Handle GetFirstPassedHandle();

// --- Worker processes on one listener, and the process that supervises them ---

// False where the backend cannot start a process that runs serve (Windows
// has no fork): the program then serves alone, and the calls below are
// not made.
bool StartsProcesses();

using ProcessId = std::int64_t;
constexpr ProcessId kNoProcess = -1;

// This process's own id.
ProcessId GetProcessId();

// How many processors this process may run on (its affinity where the
// system tells it); at least 1.
int CountProcessors();

// From here on this process supervises the processes it starts: a
// termination request and a started process that ends are held back
// until WaitForProcesses (or PauseUnlessTerminated) takes them, and
// nothing else is interrupted by them.
void SuperviseProcesses();

// Starts a process that runs serve(listener) and ends with the status it
// returns. It begins with the signal handling the program was started with,
// except that a termination request is held back (the responder notes it;
// see NoteTerminationRequests), and it ends when this process ends without
// stopping it. Returns its id, or kNoProcess when none could be started.
ProcessId StartProcess(int (*serve)(Handle listener), Handle listener);

// Waits until a started process has ended or a termination request has
// arrived (TerminationRequested then says so), or had already.
void WaitForProcesses();

// Waits until a started process has ended, or had already; termination
// requests meanwhile change nothing.
void WaitForEndedProcess();

// Sleeps the given time, or less when a termination request arrives;
// started processes that end meanwhile wait for WaitForProcesses.
void PauseUnlessTerminated(int milliseconds);

// A started process that has ended, with its exit status in status, or
// 128 + the signal's number when a signal ended it; kNoProcess when none
// has ended (yet).
ProcessId TakeEndedProcess(int& status);

// Sends a started process a termination request.
void RequestTermination(ProcessId process);

}  // namespace platform
