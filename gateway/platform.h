// The seam between the gateway and the operating system. One file per
// platform defines these functions; nothing above this header includes an
// OS header or learns which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Handle = std::intptr_t;  // a descriptor on POSIX, a HANDLE on Windows

constexpr int kStandardInput = -10;
constexpr int kStandardOutput = -11;
constexpr int kStandardError = -12;

// Makes the process ready for a request: a client that has gone away must
// make writes fail, not end the process. A termination request (SIGTERM) is
// held back from the process's start (on POSIX the seam holds it as the
// program loads), so one that comes while the process finds out what it is
// to be is neither lost nor fatal; EndOnTermination or
// NoteTerminationRequests says what becomes of it.
void PrepareProcess();

// From here on a termination request ends the process, as it ends any
// program that asked nothing else; one held back since the start ends it now.
void EndOnTermination();

// The standard input (-10), output (-11) or error (-12) handle.
Handle GetStandardHandle(int which);

// The value of an environment variable; an unset variable reads as "".
std::string GetVariable(const char* name);

// The program's own name, for the lines it writes to the error log: the
// last part of the path it was started by (argv[0]), on Windows without
// ".exe"; where that path is missing or empty, the executable file's name;
// "" where neither can be told.
std::string GetProgramName(const char* startedAs);

// True when the handle is a terminal (a console on Windows): a person, not
// a web server, is at the other end.
bool IsTerminal(Handle handle);

// The n-th environment entry (from 1) as NAME=value, in the environment's
// own order; nothing past the last, where the environment ends by the
// platform's own rule. Cheap when n rises one at a time.
std::optional<std::string_view> GetEnvironmentEntry(std::size_t n);

// Reads up to count bytes, waiting for them where the handle is not ready
// yet; returns how many arrived, 0 at end of input or on a failed read.
std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count);

// Hands all bytes to the handle, going on after a short write and waiting
// where the handle is not ready yet; stops at the first failed write.
// Returns how many bytes the handle took; a shortfall is no failure.
std::size_t WriteHandle(Handle handle, std::string_view bytes);

// The handle's current position, or -1 where it has none (pipe, terminal).
// After a write to a file opened for appending, that is the file's end.
std::int64_t GetHandlePosition(Handle handle);

// Moves the handle to an offset from its start; fails silently where the
// handle cannot be positioned.
void SetHandlePosition(Handle handle, std::int64_t offset);

// Cuts the output off at its current position; fails silently where it
// cannot be cut.
void TruncateHandle(Handle handle);

[[noreturn]] void EndProcess(int status);

// Milliseconds of a clock that never goes back, from an arbitrary start.
std::int64_t GetMonotonicTime();

// Gives the memory the process has freed back to the system where the
// allocator keeps it, so a process that serves request after request
// shrinks again after a large one.
void ReturnFreedMemory();

// How the allocator uses memory, chosen once by what the process is. A
// process that answers one request and ends (CGI): large blocks come from
// the heap and what is freed stays there, so the blocks made after a large
// one is freed take its pages, already there, instead of fresh ones.
void KeepFreedMemory();
// A process that serves request after request: a large block goes back to
// the system as soon as it is freed, so the memory a peer made the process
// hold does not stay with it as free room.
void ReturnLargeBlocksWhenFreed();

// Readies a large buffer that is about to be filled: where the platform has
// large pages, the buffer takes them, and each costs one fault where small
// pages cost hundreds. A hint only.
void PrepareLargeBuffer(void* start, std::size_t size);

// --- The process's own lines, for the administrator ---

// True when what is written to the handle reaches no one: the null device
// (spawn-fcgi points standard error there), or no open handle at all.
bool IsDiscardedHandle(Handle handle);

// Hands one line to the system's log, at error priority under the
// program's name and process id: syslog on POSIX, which the journal takes
// where systemd runs; nothing on Windows.
void WriteSystemLog(std::string_view line);

// --- Serving request after request from one process ---
// On Windows the program runs as a CGI program only: there is no listener,
// and these report so.

constexpr Handle kNoHandle = -1;

// True when the handle is a socket listening for connections, which is how
// a process started to serve many requests is handed its work.
bool IsListeningSocket(Handle handle);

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

// A new file in the directory that no other process can open and that
// disappears with its handle, for reading and writing, its position at its
// start; kNoHandle when none can be made there.
Handle OpenUnlinkedFile(const std::string& directory);

// --- Waiting on many handles at once (epoll on Linux; poll would do as
// well elsewhere). A set holds the handles watched and what for.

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
// bytes that was (0 when it takes none yet), or kBrokenHandle.
std::size_t WriteAvailable(Handle handle, std::string_view bytes);

// --- The handle a service manager passes ---

// The first handle a service manager passes beyond the standard three
// (descriptor 3 on POSIX), whether or not it is open; kNoHandle where
// handles are not passed that way.
Handle GetFirstPassedHandle();

// --- Worker processes on one listener, and the process that supervises them ---
// On Windows no process is ever started: StartProcess reports failure.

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
