// The serving seam on Windows, over the named pipe a web server hands its
// FastCGI responder as standard input (mod_fcgid, and IIS with
// protocol=NamedPipe; IIS's protocol=Tcp hands a socket, which needs
// ws2_32.dll, and is not served). The listener is that pipe; each
// connection is one instance of it.
//
// Why threads, one to an instance: the servers make the pipe without
// FILE_FLAG_OVERLAPPED, and a host may connect to that first instance
// before this process even runs, so it must be served as it is. Every call
// on such a handle waits, and the system lets one call at a time through
// on it, so a read that waits keeps a write from starting. Each instance
// therefore has a thread of its own that makes its calls one after
// another: ConnectNamedPipe, then reads into the instance's input, and
// writes of what the loop handed over. With nothing to write it waits in a
// read; to write, the loop's thread cancels that read
// (CancelSynchronousIo). While it has something to write the thread turns
// the handle to PIPE_NOWAIT, where a read takes what has come and a write
// what the pipe has room for, both at once, and goes between the two, so a
// host that writes all its requests before it reads an answer is read on
// (up to the loop's own output bound) rather than both sides stalling on
// their writes. Nothing on such a handle says when the host has read or
// written, so a thread that moved nothing either way looks again after a
// pause that grows to a few milliseconds; once the answer is out the
// handle waits again. The loop's thread never waits on a pipe: it sees
// what the threads have done, and WaitForEvents waits for them to say
// something changed, or for the shutdown event. The further instances are
// made by the pipe's name (_FCGI_X_PIPE_ under IIS, the name the handle's
// file information gives under mod_fcgid) in the same way, so a second
// connection is served beside the first. These could be made overlapped
// and served from one completion port without threads, but the server's
// first cannot, so every instance is served the one way. An instance
// waiting for a host holds its thread and no buffer: the read buffer is
// made once a host has connected, and goes with the instance.
//
// Connections are known to the loop by small numbers of this backend's
// own, not by their handles: the first instance is the listener's handle
// before it becomes a connection, and a handle's number may come back for
// another object once closed.
#include "serving.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <malloc.h>

#include <optional>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// One read's most, and what the loop hands over at a time: the loop reads
// at most two records.
constexpr std::size_t kReadChunk = 128 * 1024;
constexpr std::size_t kWriteChunk = 128 * 1024;
// A write that takes what it can at once: wine's takes all or nothing, so
// it is asked for no more than the pipe holds, and for less while it takes
// nothing.
constexpr std::size_t kUnknownPipeBuffer = 4096;
// Rounds that moved nothing before the thread pauses, and the longest pause.
// Each round is calls into the system (under wine, into the one server of
// every process), so only a few go by without a pause.
constexpr unsigned kRoundsBeforePausing = 2;
constexpr DWORD kLongestPauseMs = 8;
// Room a written answer's copy may keep for the next one.
constexpr std::size_t kKeptWriteRoom = 16 * 1024;

HANDLE AsHandle(platform::Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// One instance of the pipe and what its thread has done. The fields below
// the handle are read and written under the lock.
struct Pipe {
  HANDLE handle = INVALID_HANDLE_VALUE;  // synchronous, as the server made the first one
  HANDLE thread = nullptr;
  platform::Handle id = platform::kNoHandle;  // what the loop knows it by
  CONDITION_VARIABLE work = CONDITION_VARIABLE_INIT;  // the loop asks something of the thread
  volatile LONG waitingInCall = 0;  // set while the thread waits in a pipe call
  bool connected = false;   // ConnectNamedPipe returned
  bool failed = false;      // ... with an error
  bool accepted = false;    // handed to the loop as a connection
  bool closing = false;     // the loop closed it: the thread closes the handle and ends
  std::unique_ptr<char[]> in;  // kReadChunk bytes once a host is connected
  std::size_t inSize = 0;   // read into in, from inTaken on not yet taken
  std::size_t inTaken = 0;
  bool inEnded = false;     // the host closed it, or a read failed
  std::string out;          // handed over, being written
  std::size_t written = 0;  // written since the loop last asked
  bool broken = false;      // a write failed
  bool watchInput = false;
  bool watchOutput = false;
};

CRITICAL_SECTION lock;
bool started = false;
HANDLE wake = nullptr;      // the set's event: a thread did something
HANDLE shutdownEvent = nullptr;
bool terminationNoted = false;
std::vector<Pipe*> pipes;   // by the loop's number: id = 4 * index + 2
Pipe* listening = nullptr;  // the instance a host connects to next
platform::Handle listenerId = platform::kNoHandle;
bool watchingListener = false;
std::wstring pipeName;      // "" when it cannot be told: no second instance is made
DWORD pipeOutSize = 0, pipeInSize = 0, pipeInstances = PIPE_UNLIMITED_INSTANCES;
std::string listenerFailure;

void Start() {
  if (started) return;
  InitializeCriticalSection(&lock);
  started = true;
}

void Notify() {
  if (wake != nullptr) SetEvent(wake);
}

Pipe* Find(platform::Handle id) {
  if (id < 2 || (id - 2) % 4 != 0) return nullptr;
  const auto index = static_cast<std::size_t>((id - 2) / 4);
  return index < pipes.size() ? pipes[index] : nullptr;
}

// Cancels the call the pipe's thread waits in, if any. Called under the
// lock, which the thread takes once its call has returned: the cancel can
// only meet the call it was meant for. A thread that has said it will call
// but has not yet is waited for, which takes a moment.
void CancelWaitingCall(Pipe& p) {
  while (InterlockedCompareExchange(&p.waitingInCall, 0, 0) != 0) {
    if (CancelSynchronousIo(p.thread)) return;
    SwitchToThread();
  }
}

// Makes a call that may wait, cancellable by CancelWaitingCall. Entered and
// left under the lock; the call itself is made outside it.
template <typename Call>
BOOL CallOutsideLock(Pipe& p, Call call) {
  InterlockedExchange(&p.waitingInCall, 1);
  LeaveCriticalSection(&lock);
  const BOOL ok = call();
  const DWORD error = GetLastError();
  InterlockedExchange(&p.waitingInCall, 0);
  EnterCriticalSection(&lock);
  SetLastError(error);
  return ok;
}

// Sets whether calls on the pipe wait (PIPE_WAIT) or take what they can at
// once (PIPE_NOWAIT); entered and left under the lock. False when the mode
// could not be set.
bool SetWaiting(Pipe& p, bool wait) {
  DWORD mode = PIPE_READMODE_BYTE | (wait ? PIPE_WAIT : PIPE_NOWAIT);
  LeaveCriticalSection(&lock);
  const BOOL ok = SetNamedPipeHandleState(p.handle, &mode, nullptr, nullptr);
  EnterCriticalSection(&lock);
  return ok != 0;
}

// Nothing moved either way: the host takes no answer and sends nothing,
// and nothing on the pipe will say when that changes. Looks again at once
// at first, then after a pause that grows; the loop's thread ends it early
// when it takes the input or closes the pipe. Under the lock.
void PauseWriting(Pipe& p, unsigned rounds) {
  if (rounds <= kRoundsBeforePausing) {
    LeaveCriticalSection(&lock);
    SwitchToThread();
    EnterCriticalSection(&lock);
    return;
  }
  (void)SleepConditionVariableCS(&p.work, &lock, std::min<DWORD>(rounds - kRoundsBeforePausing, kLongestPauseMs));
}

// Reads into the instance's buffer, which the loop leaves alone until the
// thread says what came; entered and left under the lock.
BOOL ReadPipe(Pipe& p, DWORD* n) {
  return CallOutsideLock(p, [&] { return ReadFile(p.handle, p.in.get(), static_cast<DWORD>(kReadChunk), n, nullptr); });
}

// Takes what a read gave; under the lock. A read of nothing that succeeded
// is a write of nothing at the other end; where the read did not wait,
// ERROR_NO_DATA is nothing yet. True when the read moved something.
bool TakeRead(Pipe& p, bool waited, BOOL read, DWORD n, DWORD error) {
  if (n > 0) {
    p.inSize = n;
    p.inTaken = 0;
  } else if (read || error == ERROR_OPERATION_ABORTED || (!waited && error == ERROR_NO_DATA)) {
    return false;
  } else {
    p.inEnded = true;  // ERROR_BROKEN_PIPE: the host closed its end
  }
  Notify();
  return true;
}

DWORD WINAPI ServePipe(void* argument) {
  Pipe& p = *static_cast<Pipe*>(argument);
  EnterCriticalSection(&lock);
  const BOOL ok = CallOutsideLock(p, [&] { return ConnectNamedPipe(p.handle, nullptr); });
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  p.connected = true;
  // Connected before the call, or connected and gone already (its reads
  // then end): a connection either way.
  p.failed = !ok && error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA;
  if (!p.failed) {
    p.in.reset(new (std::nothrow) char[kReadChunk]);
    if (p.in == nullptr) p.inEnded = p.broken = true;  // no memory for it: the loop closes it
  }
  Notify();
  const std::size_t wholePiece = pipeOutSize > 0 ? std::min<std::size_t>(pipeOutSize, kWriteChunk) : kUnknownPipeBuffer;
  std::size_t piece = wholePiece;
  std::size_t done = 0;  // of out, written
  bool waiting = true;   // the handle's mode: as the server made it, and ConnectNamedPipe needs
  unsigned stillRounds = 0;
  bool readGave = true;  // the last read that did not wait moved something
  while (!p.closing) {
    // The loop leaves in alone until it has taken all of it, and out until
    // it is empty again.
    const bool canRead = !p.failed && !p.inEnded && p.inTaken == p.inSize;
    if (!p.out.empty()) {
      if (waiting && SetWaiting(p, false)) {
        waiting = false;
        continue;  // the lock was left: look again
      }
      // Where the mode would not change, the write waits for the host as
      // it takes it, and nothing is read meanwhile.
      const std::size_t size = std::min(p.out.size() - done, waiting ? kWriteChunk : piece);
      DWORD n = 0;
      const BOOL written = CallOutsideLock(p, [&] { return WriteFile(p.handle, p.out.data() + done, static_cast<DWORD>(size), &n, nullptr); });
      done += n;
      p.written += n;
      piece = n > 0 ? std::min(wholePiece, piece * 2) : std::max<std::size_t>(1, piece / 2);
      if (!written || done == p.out.size()) {
        if (!written) p.broken = true;
        if (p.out.capacity() > kKeptWriteRoom) std::string().swap(p.out);
        p.out.clear();
        done = 0;
        stillRounds = 0;
        Notify();
        continue;
      }
      bool moved = n > 0;
      // Read when the write took nothing (the host may be blocked on its
      // own) or the last read gave something; a host taking the answer
      // needs no look at its side each round.
      if (!waiting && canRead && (n == 0 || readGave)) {
        DWORD got = 0;
        const BOOL read = ReadPipe(p, &got);
        readGave = TakeRead(p, false, read, got, read ? ERROR_SUCCESS : GetLastError());
        moved = moved || readGave;
      }
      if (moved) {
        stillRounds = 0;
      } else {
        PauseWriting(p, ++stillRounds);
      }
    } else if (canRead) {
      if (!waiting) {
        // Back to a read that waits for the host. Where the mode would not
        // change, no read can wait, so none is made: the connection ends.
        if (!SetWaiting(p, true)) {
          p.inEnded = true;
          Notify();
        }
        waiting = true;
        continue;
      }
      DWORD n = 0;
      const BOOL read = ReadPipe(p, &n);
      (void)TakeRead(p, true, read, n, read ? ERROR_SUCCESS : GetLastError());
    } else {
      SleepConditionVariableCS(&p.work, &lock, INFINITE);
    }
  }
  LeaveCriticalSection(&lock);
  // The server end closed: the host reads what was written, then the end.
  ::CloseHandle(p.handle);
  ::CloseHandle(p.thread);
  delete &p;
  return 0;
}

// Takes the instance into the table and starts its thread; under the lock.
Pipe* AddPipe(HANDLE handle) {
  auto* p = new Pipe;
  p->handle = handle;
  std::size_t index = 0;
  while (index < pipes.size() && pipes[index] != nullptr) ++index;
  if (index == pipes.size()) pipes.push_back(nullptr);
  pipes[index] = p;
  p->id = static_cast<platform::Handle>(4 * index + 2);
  // A small stack: the thread holds its read buffer on the heap.
  p->thread = CreateThread(nullptr, 64 * 1024, ServePipe, p, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (p->thread == nullptr) {
    pipes[index] = nullptr;
    delete p;
    return nullptr;
  }
  return p;
}

// The pipe's name as CreateNamedPipe takes it: the one IIS gives, or the
// one the handle's file information holds ("\name").
std::wstring ReadPipeName(HANDLE handle) {
  const std::optional<std::string> given = platform::GetVariable("_FCGI_X_PIPE_");
  if (given && !given->empty()) return std::wstring(given->begin(), given->end());
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + 1024] = {};
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, sizeof buffer - sizeof(WCHAR))) return {};
  std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
  if (name.empty()) return {};
  return L"\\\\.\\pipe" + (name[0] == L'\\' ? name : L"\\" + name);
}

// The inherited instance becomes the first one listening; under the lock.
void StartListening(platform::Handle listener) {
  if (listenerId != platform::kNoHandle) return;
  listenerId = listener;
  const HANDLE handle = AsHandle(listener);
  DWORD flags = 0;
  (void)GetNamedPipeInfo(handle, &flags, &pipeOutSize, &pipeInSize, &pipeInstances);  // IsListener asked it already
  pipeName = ReadPipeName(handle);
  listening = AddPipe(handle);
  if (listening == nullptr) listenerFailure = "no thread could be started for the pipe";
}

// A further instance of the pipe, listening; under the lock. The same
// kind as the server's first, as the system wants of every instance.
void ListenAgain() {
  listening = nullptr;
  if (pipeName.empty()) {
    listenerFailure = "the pipe's name cannot be told, so no second connection can be taken";
    return;
  }
  const HANDLE handle = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         pipeInstances, pipeOutSize, pipeInSize, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    listenerFailure = "CreateNamedPipe failed: error " + std::to_string(GetLastError());
    return;
  }
  listening = AddPipe(handle);
  if (listening == nullptr) {
    ::CloseHandle(handle);
    listenerFailure = "no thread could be started for the pipe";
  }
}

bool IsNoHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

bool IsIpv4(const std::string& text, unsigned char* bytes) {
  int part = 0;
  std::size_t digits = 0;
  unsigned value = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '.';
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;  // no leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.' && digits > 0 && part < 4) {
      bytes[part++] = static_cast<unsigned char>(value);
      digits = 0;
      value = 0;
    } else {
      return false;
    }
  }
  return part == 4;
}

// An IPv6 text as inet_pton reads it: groups of up to four hex digits,
// one "::" at most, an IPv4 address as the last 32 bits.
bool IsIpv6(const std::string& text, unsigned char* bytes) {
  std::memset(bytes, 0, 16);
  int at = 0, gap = -1;
  std::size_t i = 0;
  if (text.compare(0, 2, "::") == 0) {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(':', i), text.size());
    const std::string group = text.substr(i, end - i);
    if (group.find('.') != std::string::npos) {
      if (end != text.size() || at > 12 || !IsIpv4(group, bytes + at)) return false;
      at += 4;
      i = end;
      break;
    }
    if (group.empty() || group.size() > 4 || at > 14) return false;
    unsigned value = 0;
    for (char c : group) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes[at++] = static_cast<unsigned char>(value >> 8);
    bytes[at++] = static_cast<unsigned char>(value & 0xff);
    if (end == text.size()) {
      i = end;
      break;
    }
    if (text.compare(end, 2, "::") == 0) {
      if (gap >= 0) return false;
      gap = at;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == text.size()) return false;  // a trailing single ':'
    }
  }
  if (gap < 0) return at == 16;
  if (at == 16) return false;  // "::" stands for one group at least
  std::memmove(bytes + 16 - (at - gap), bytes + gap, static_cast<std::size_t>(at - gap));
  std::memset(bytes + gap, 0, static_cast<std::size_t>(16 - at));
  return true;
}

}  // namespace

namespace platform {

// The system's heap gives a block of more than half a mebibyte its own
// mapping already, and unmaps it when it is freed: nothing to set.
void ReturnLargeBlocksWhenFreed() {}

void ReturnFreedMemory() { (void)_heapmin(); }  // whether it gave any back: either is fine

bool IsListener(Handle handle) {
  // A FastCGI pipe is a duplex pipe's server end, and so is a CGI program's
  // input (CreatePipe's and APR's pipes are one-way server ends). What tells
  // them apart is what the servers give beside it: IIS names the pipe in
  // _FCGI_X_PIPE_, mod_fcgid gives no standard output, which a CGI run
  // always has for its page.
  DWORD flags = 0;
  if (IsNoHandle(AsHandle(handle)) || !GetNamedPipeInfo(AsHandle(handle), &flags, nullptr, nullptr, nullptr) ||
      (flags & PIPE_SERVER_END) == 0) {
    return false;
  }
  if (GetVariable("_FCGI_X_PIPE_")) return true;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return IsNoHandle(out) || GetFileType(out) == FILE_TYPE_UNKNOWN;
}

Accepted AcceptWaitingConnection(Handle listener) {
  Start();
  Accepted accepted;
  EnterCriticalSection(&lock);
  StartListening(listener);
  if (listening != nullptr && listening->connected) {
    Pipe& p = *listening;
    if (p.failed) {
      accepted.failure = "ConnectNamedPipe failed";
    } else {
      p.accepted = true;
      accepted.connection = p.id;
      ListenAgain();
    }
  }
  if (accepted.failure.empty() && !listenerFailure.empty()) accepted.failure = listenerFailure;
  LeaveCriticalSection(&lock);
  return accepted;
}

// No call on a pipe waits in the loop's thread: each instance's own thread
// makes the calls that wait.
void MakeNonBlocking(Handle) {}

PeerAddress GetPeerAddress(Handle) {
  // A pipe has no address to check; the instances made here refuse remote
  // clients, and the server's first one is reached by the server alone.
  PeerAddress address;
  address.local = true;
  return address;
}

std::string ReadIpAddress(const std::string& text) {
  unsigned char bytes[16];
  if (IsIpv4(text, bytes)) return std::string(reinterpret_cast<const char*>(bytes), 4);
  if (!IsIpv6(text, bytes)) return {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool mapped = std::memcmp(bytes, kMapped, 12) == 0;
  return std::string(reinterpret_cast<const char*>(bytes) + (mapped ? 12 : 0), mapped ? 4 : 16);
}

// A pipe has no half-close. Nothing is lost at the close that follows:
// WriteAvailable counts bytes only once they are in the pipe, and what is
// in it stays readable for the host after the server end closes.
void ShutdownSending(Handle) {}

// As above, what was written stays readable after the close.
bool ResetsOnUnreadClose(Handle) { return false; }

void CloseHandle(Handle handle) {
  Start();
  EnterCriticalSection(&lock);
  Pipe* p = Find(handle);
  if (p == nullptr) {
    // A body's file, or the set's event.
    if (AsHandle(handle) == wake) wake = nullptr;
    LeaveCriticalSection(&lock);
    ::CloseHandle(AsHandle(handle));
    return;
  }
  pipes[static_cast<std::size_t>((handle - 2) / 4)] = nullptr;
  if (p == listening) listening = nullptr;
  p->closing = true;
  WakeConditionVariable(&p->work);
  CancelWaitingCall(*p);
  LeaveCriticalSection(&lock);
}

void NoteTerminationRequests() {
  // mod_fcgid and IIS (signalBeforeTerminateSeconds) pass an inheritable
  // event's number; without one, the server ends the process itself.
  const std::optional<std::string> number = GetVariable("_FCGI_SHUTDOWN_EVENT_");
  if (!number || number->empty() || number->size() > 19 ||
      number->find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  const HANDLE event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(*number)));
  if (WaitForSingleObject(event, 0) != WAIT_FAILED) shutdownEvent = event;
}

bool TerminationRequested() {
  // Noted once seen, in case the server's event resets itself.
  if (!terminationNoted && shutdownEvent != nullptr) terminationNoted = WaitForSingleObject(shutdownEvent, 0) == WAIT_OBJECT_0;
  return terminationNoted;
}

// Windows sets no limit on a process's handles that could be raised (it
// allows millions); the loop's own bound on connections holds.
std::int64_t RaiseHandleLimit() { return -1; }

std::string GetTemporaryFolder() {
  char folder[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  if (n == 0 || n > sizeof folder) return ".";
  std::string path(folder, n);
  if (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();  // the file's name adds one
  return path;
}

Handle OpenUnlinkedFile(const std::string& directory) {
  // Opened without sharing, so no other process opens it, and deleted when
  // its handle closes.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = directory + "\\envpage-body-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64()) + "-" + std::to_string(counter++);
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<Handle>(file);
    if (GetLastError() != ERROR_FILE_EXISTS) return kNoHandle;
  }
  return kNoHandle;
}

Handle OpenHandleSet() {
  Start();
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return kNoHandle;
  EnterCriticalSection(&lock);
  wake = event;
  LeaveCriticalSection(&lock);
  return reinterpret_cast<Handle>(event);
}

// The set is the process's one: the pipes are this backend's, and what is
// watched is kept with each.
void WatchHandle(Handle, Handle handle, bool input, bool output) {
  Start();
  EnterCriticalSection(&lock);
  if (Pipe* p = Find(handle)) {
    p->watchInput = input;
    p->watchOutput = output;
  }
  LeaveCriticalSection(&lock);
}

// One process serves the pipe: there is no other to leave a connection to.
void WatchListeningHandle(Handle, Handle listener) {
  Start();
  EnterCriticalSection(&lock);
  StartListening(listener);
  watchingListener = true;
  LeaveCriticalSection(&lock);
}

void ForgetHandle(Handle, Handle handle) {
  Start();
  EnterCriticalSection(&lock);
  if (handle == listenerId) {
    watchingListener = false;
  } else if (Pipe* p = Find(handle)) {
    p->watchInput = false;
    p->watchOutput = false;
  }
  LeaveCriticalSection(&lock);
}

std::size_t WaitForEvents(Handle, HandleEvent* events, std::size_t capacity, int milliseconds) {
  Start();
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    std::size_t n = 0;
    EnterCriticalSection(&lock);
    if (watchingListener && (listening == nullptr || listening->connected) && n < capacity) {
      events[n++] = HandleEvent{listenerId, true, false};
    }
    for (Pipe* p : pipes) {
      if (p == nullptr || !p->accepted || n == capacity) continue;
      const bool input = p->watchInput && (p->inTaken < p->inSize || p->inEnded || p->failed);
      const bool output = p->watchOutput && (p->out.empty() || p->broken);
      if (input || output) events[n++] = HandleEvent{p->id, input, output};
    }
    const HANDLE set = wake;
    LeaveCriticalSection(&lock);
    if (n > 0 || TerminationRequested()) return n;
    DWORD wait = INFINITE;
    if (milliseconds >= 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return 0;
      wait = static_cast<DWORD>(deadline - now);
    }
    const HANDLE handles[2] = {set, shutdownEvent};
    if (WaitForMultipleObjects(shutdownEvent != nullptr ? 2 : 1, handles, FALSE, wait) == WAIT_TIMEOUT) return 0;
  }
}

std::size_t ReadAvailable(Handle handle, char* buffer, std::size_t count) {
  Start();
  EnterCriticalSection(&lock);
  Pipe* p = Find(handle);
  std::size_t n = 0;
  if (p == nullptr || p->failed) {
    n = 0;
  } else if (p->inTaken < p->inSize) {
    n = std::min(count, p->inSize - p->inTaken);
    std::memcpy(buffer, p->in.get() + p->inTaken, n);
    p->inTaken += n;
    if (p->inTaken == p->inSize) WakeConditionVariable(&p->work);  // read on
  } else if (!p->inEnded) {
    n = kWouldWait;
  }
  LeaveCriticalSection(&lock);
  return n;
}

std::size_t WriteAvailable(Handle handle, std::string_view bytes) {
  Start();
  EnterCriticalSection(&lock);
  Pipe* p = Find(handle);
  std::size_t n = kBrokenHandle;
  if (p != nullptr && !p->broken && !p->failed) {
    // What the thread wrote of what it was handed, which the loop hands
    // again at the start of bytes until it is counted here.
    n = std::min(p->written, bytes.size());
    p->written = 0;
    if (p->out.empty() && bytes.size() > n) {
      p->out.assign(bytes.substr(n, kWriteChunk));
      WakeConditionVariable(&p->work);
      CancelWaitingCall(*p);  // a read it waits in would hold the write back
    }
  }
  LeaveCriticalSection(&lock);
  return n;
}

// Windows hands a process no handles beyond the standard three by number.
Handle GetFirstPassedHandle() { return kNoHandle; }

ProcessId GetProcessId() { return static_cast<ProcessId>(GetCurrentProcessId()); }

int CountProcessors() {
  DWORD_PTR mine = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) || mine == 0) return 1;
  int count = 0;
  for (; mine != 0; mine &= mine - 1) ++count;
  return count;
}

// --- Worker processes. Windows cannot start a process that runs a function
// of this one (it has no fork), so StartsProcesses says no and the program
// serves alone; the supervisor's calls below are then never made, and each
// says what there is to do without started processes.

bool StartsProcesses() { return false; }

// No signal to hold back: the shutdown event waits until it is asked.
void SuperviseProcesses() {}

ProcessId StartProcess(int (*)(Handle), Handle) { return kNoProcess; }

void WaitForProcesses() {
  // No started process can end: only a termination request ends the wait.
  while (!TerminationRequested()) {
    if (shutdownEvent == nullptr) {
      Sleep(INFINITE);
    } else {
      (void)WaitForSingleObject(shutdownEvent, INFINITE);
    }
  }
}

// With no started process there is none to wait for.
void WaitForEndedProcess() {}

void PauseUnlessTerminated(int milliseconds) {
  if (TerminationRequested()) return;
  if (shutdownEvent == nullptr) {
    Sleep(static_cast<DWORD>(milliseconds));
  } else {
    (void)WaitForSingleObject(shutdownEvent, static_cast<DWORD>(milliseconds));
  }
}

// None was started, so none has ended.
ProcessId TakeEndedProcess(int&) { return kNoProcess; }

// None was started, so there is none to ask.
void RequestTermination(ProcessId) {}

}  // namespace platform
