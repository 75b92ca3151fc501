// The serving seam on Linux, over epoll: the listening socket of a FastCGI
// responder and its connections, SIGTERM (and SIGINT, SIGQUIT, SIGHUP) as
// a termination request, body
// files, and the worker processes that may share the listener.
#include "serving.h"

#include <algorithm>
#include <arpa/inet.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
namespace {

bool NotReadyYet(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

volatile std::sig_atomic_t terminationNoted = 0;

void NoteTermination(int) { terminationNoted = 1; }

// The signals that ask the process to stop: SIGTERM, and those a terminal
// sends, Ctrl-C's SIGINT, SIGQUIT and a hang-up's SIGHUP, each of which
// stops it as SIGTERM does, the requests in hand answered. One the process
// was started with ignored (nohup's SIGHUP, a shell's background job's
// SIGINT) stays ignored. Read once, before any handler of ours is set, so
// a worker started later sees the same.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

const sigset_t& GetStopSignals() {
  static const sigset_t signals = [] {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    for (int signal : kStopSignals) {
      struct sigaction current {};
      if (signal != SIGTERM && ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        ::sigaddset(&set, signal);
      }
    }
    return set;
  }();
  return signals;
}

bool IsStopSignal(int signal) { return signal > 0 && ::sigismember(&GetStopSignals(), signal) == 1; }

// The process's signal mask with the stop signals let through: the waits
// use it, so a termination request held back while a request is in hand
// arrives there and nowhere else.
sigset_t MaskOpenToTermination() {
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal : kStopSignals) {
    if (IsStopSignal(signal)) ::sigdelset(&mask, signal);
  }
  return mask;
}

// That mask, read once NoteTerminationRequests has set the process's own:
// a wait that asked for it each time would cost a call into the kernel.
sigset_t openToTermination;
bool openToTerminationKnown = false;

// A termination request held back while the waits keep finding events
// stays pending: it is looked for this often, and no oftener.
constexpr std::int64_t kPendingCheckMilliseconds = 10;
std::int64_t pendingCheckedAt = -kPendingCheckMilliseconds;  // the clock starts at 0 or later

// Errors accept reports for a connection that is already gone, or for the
// network under it, none of which ends the listener.
bool ConnectionWentAway(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

// Errors accept reports while the process or the system is short of
// descriptors or memory: they pass once some are freed.
bool ShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

namespace platform {

void ReturnLargeBlocksWhenFreed() {
#ifdef __GLIBC__
  // Set, the threshold no longer rises after a large free: every block from
  // 128 KiB up is a mapping of its own, unmapped when freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
  // After a large block is freed glibc raises its thresholds, so the next
  // large blocks come from the heap, whose freed top it then keeps.
  (void)::malloc_trim(0);  // returns whether it gave any back: either is fine
#endif
}

bool IsListener(Handle handle) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // A connected socket has a peer (a server may hand a CGI program one);
  // a listening one is not connected, and says it accepts. Any other
  // descriptor is no socket at all (ENOTSOCK).
  const int fd = static_cast<int>(handle);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN) return false;
  int accepts = 0;
  socklen_t size = sizeof accepts;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &size) == 0 && accepts != 0;
}

Accepted AcceptWaitingConnection(Handle listener) {
  Accepted accepted;
  for (;;) {
    const int connection = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
      accepted.connection = connection;
      return accepted;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // None waiting (another process may have taken it), or one that went
    // away before it was taken: nothing to take now.
    if (ConnectionWentAway(error)) return accepted;
    if (ShortOfResources(error)) {
      accepted.shortOfResources = true;
      return accepted;
    }
    accepted.failure = std::string("accept failed: ") + std::strerror(error);
    return accepted;
  }
}

void MakeNonBlocking(Handle handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // a handle that refuses stays as it is
}

PeerAddress GetPeerAddress(Handle connection) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  PeerAddress address;
  // A peer that reset its connection before it was accepted has no address
  // any more (ENOTCONN): it stays unknown, which no check lets through.
  if (::getpeername(static_cast<int>(connection), reinterpret_cast<sockaddr*>(&peer), &length) < 0) return address;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    address.bytes.assign(reinterpret_cast<const char*>(&v4->sin_addr), 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    // A dual-stack listener sees an IPv4 peer as ::ffff:a.b.c.d.
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
    address.bytes.assign(reinterpret_cast<const char*>(v6->sin6_addr.s6_addr) + (mapped ? 12 : 0), mapped ? 4 : 16);
  } else {
    address.local = peer.ss_family == AF_UNIX;
  }
  return address;
}

std::string ReadIpAddress(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), 4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6);
  return std::string(reinterpret_cast<const char*>(v6.s6_addr) + (mapped ? 12 : 0), mapped ? 4 : 16);
}

void ShutdownSending(Handle connection) {
  (void)::shutdown(static_cast<int>(connection), SHUT_WR);  // a peer already gone changes nothing
}

bool ResetsOnUnreadClose(Handle handle) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&own), &length) != 0) return true;
  return own.ss_family != AF_UNIX;
}

void CloseHandle(Handle handle) {
  (void)::close(static_cast<int>(handle));  // on Linux the descriptor is gone even on EINTR
}

void NoteTerminationRequests() {
  const sigset_t& stop = GetStopSignals();
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  struct sigaction action {};
  action.sa_handler = NoteTermination;
  action.sa_mask = stop;
  action.sa_flags = 0;  // no SA_RESTART: a wait it interrupts must return
  for (int signal : kStopSignals) {
    if (IsStopSignal(signal)) ::sigaction(signal, &action, nullptr);
  }
  openToTermination = MaskOpenToTermination();
  openToTerminationKnown = true;
  pendingCheckedAt = -kPendingCheckMilliseconds;
}

bool TerminationRequested() {
  if (terminationNoted) return true;
  const std::int64_t now = GetMonotonicTime();
  if (now - pendingCheckedAt < kPendingCheckMilliseconds) return false;
  pendingCheckedAt = now;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal : kStopSignals) {
    if (IsStopSignal(signal) && ::sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

std::int64_t RaiseHandleLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(limit.rlim_cur);
}

std::string GetTemporaryFolder() { return "/var/tmp"; }

Handle OpenUnlinkedFile(const std::string& directory) {
#ifdef O_TMPFILE
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Where the file system has no unnamed files, a named one unlinked at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return kNoHandle;
#endif
  std::string path = directory + "/envpage-body-XXXXXX";
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named < 0) return kNoHandle;
  ::unlink(path.c_str());
  return named;
}

}  // namespace platform

namespace platform {

Handle OpenHandleSet() {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  return set >= 0 ? set : kNoHandle;
}

void WatchHandle(Handle set, Handle handle, bool input, bool output) {
  epoll_event event{};
  event.events = (input ? EPOLLIN : 0u) | (output ? EPOLLOUT : 0u);
  event.data.fd = static_cast<int>(handle);
  if (::epoll_ctl(static_cast<int>(set), EPOLL_CTL_MOD, static_cast<int>(handle), &event) < 0 && errno == ENOENT) {
    (void)::epoll_ctl(static_cast<int>(set), EPOLL_CTL_ADD, static_cast<int>(handle), &event);
  }
}

void WatchListeningHandle(Handle set, Handle listener) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.fd = static_cast<int>(listener);
  (void)::epoll_ctl(static_cast<int>(set), EPOLL_CTL_ADD, static_cast<int>(listener), &event);  // taken off before
}

void ForgetHandle(Handle set, Handle handle) {
  (void)::epoll_ctl(static_cast<int>(set), EPOLL_CTL_DEL, static_cast<int>(handle), nullptr);  // not watched: nothing to do
}

std::size_t WaitForEvents(Handle set, HandleEvent* events, std::size_t capacity, int milliseconds) {
  constexpr std::size_t kLargestBatch = 256;
  epoll_event ready[kLargestBatch];
  if (!openToTerminationKnown) {
    openToTermination = MaskOpenToTermination();
    openToTerminationKnown = true;
  }
  const int n = ::epoll_pwait(static_cast<int>(set), ready, static_cast<int>(std::min(capacity, kLargestBatch)),
                              milliseconds, &openToTermination);
  if (n <= 0) return 0;  // the time ran out, or a signal came (EINTR)
  for (int i = 0; i < n; ++i) {
    events[i].handle = ready[i].data.fd;
    // A hang-up or an error is input: the next read reports it.
    events[i].input = (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
    events[i].output = (ready[i].events & (EPOLLOUT | EPOLLERR)) != 0;
  }
  return static_cast<std::size_t>(n);
}

std::size_t ReadAvailable(Handle handle, char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle), buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return NotReadyYet(errno) ? kWouldWait : 0;
  }
}

std::size_t WriteAvailable(Handle handle, std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const ssize_t n = ::send(static_cast<int>(handle), bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && NotReadyYet(errno)) break;
    return kBrokenHandle;
  }
  return taken;
}

}  // namespace platform

// --- The handle a service manager passes, and worker processes ---

namespace {

// What SuperviseProcesses found, for the processes it starts: they begin
// with the signal handling the program had before supervision.
sigset_t maskBeforeSupervision;
struct sigaction childActionBeforeSupervision;

sigset_t SupervisedSignals() {
  sigset_t signals = GetStopSignals();
  ::sigaddset(&signals, SIGCHLD);
  return signals;
}

// Makes the process just started by StartProcess what a responder expects:
// SIGCHLD as the program had it, SIGTERM held back until the responder
// notes it, so one that arrives before then is not lost and ends nothing.
void PrepareStartedProcess(pid_t supervisor) {
  ::sigaction(SIGCHLD, &childActionBeforeSupervision, nullptr);
  sigset_t mask = maskBeforeSupervision;
  for (int signal : kStopSignals) {
    if (IsStopSignal(signal)) ::sigaddset(&mask, signal);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  // A supervisor that ends without stopping its workers (SIGKILL, a crash)
  // must not leave them serving unsupervised: each gets a termination
  // request, finishes what it holds and ends. The supervisor may have ended
  // before the call, which then asks for nothing.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != supervisor) ::kill(::getpid(), SIGTERM);
}

}  // namespace

namespace platform {

Handle GetFirstPassedHandle() { return 3; }

bool StartsProcesses() { return true; }

ProcessId GetProcessId() { return ::getpid(); }

int CountProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
  const unsigned count = std::thread::hardware_concurrency();  // 0 when it cannot be told
  return count > 0 ? static_cast<int>(count) : 1;
}

void SuperviseProcesses() {
  // Held back, both are taken only by the waits below, with sigwaitinfo and
  // sigtimedwait: no handler runs, so no call anywhere is interrupted.
  // SIGCHLD set to its default: inherited as ignored, ended children would
  // be reaped by the kernel and never reported.
  const sigset_t signals = SupervisedSignals();
  ::sigprocmask(SIG_BLOCK, &signals, &maskBeforeSupervision);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigemptyset(&standard.sa_mask);
  ::sigaction(SIGCHLD, &standard, &childActionBeforeSupervision);
}

ProcessId StartProcess(int (*serve)(Handle listener), Handle listener) {
  const pid_t supervisor = ::getpid();
  const pid_t process = ::fork();
  if (process < 0) return kNoProcess;
  if (process == 0) {
    PrepareStartedProcess(supervisor);
    EndProcess(serve(listener));
  }
  return process;
}

void WaitForProcesses() {
  const sigset_t signals = SupervisedSignals();
  while (!TerminationRequested()) {
    const int taken = ::sigwaitinfo(&signals, nullptr);
    if (IsStopSignal(taken)) terminationNoted = 1;
    if (taken == SIGCHLD || (taken < 0 && errno != EINTR)) return;
  }
}

void WaitForEndedProcess() {
  const sigset_t signals = SupervisedSignals();
  for (;;) {
    const int taken = ::sigwaitinfo(&signals, nullptr);
    if (IsStopSignal(taken)) terminationNoted = 1;
    if (taken == SIGCHLD || (taken < 0 && errno != EINTR)) return;
  }
}

void PauseUnlessTerminated(int milliseconds) {
  const sigset_t& termination = GetStopSignals();
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = now.tv_sec * 1000000000LL + now.tv_nsec + milliseconds * 1000000LL;
  for (;;) {
    if (TerminationRequested()) return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = end - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0) return;
    const timespec pause{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
    if (IsStopSignal(::sigtimedwait(&termination, nullptr, &pause))) terminationNoted = 1;
  }
}

ProcessId TakeEndedProcess(int& status) {
  int how = 0;
  pid_t process;
  do {
    process = ::waitpid(-1, &how, WNOHANG);
  } while (process < 0 && errno == EINTR);
  if (process <= 0) return kNoProcess;  // none has ended, or there are none
  status = WIFSIGNALED(how) ? 128 + WTERMSIG(how) : WEXITSTATUS(how);
  return process;
}

void RequestTermination(ProcessId process) {
  (void)::kill(static_cast<pid_t>(process), SIGTERM);  // one already ended is reaped by the next take
}

}  // namespace platform
