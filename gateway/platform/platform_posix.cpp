// The whole-OS seam on POSIX: descriptors, read/write/lseek/ftruncate,
// environ, the clock, the heap's policy and the syslog socket.
#include "platform.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// A server may hand over a descriptor with O_NONBLOCK set (the flag belongs
// to the open file, which the child shares). "Not ready yet" is then no end
// of input and no failed write: wait until the descriptor is ready. False
// when it cannot be waited on.
bool WaitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  for (;;) {
    int n = ::poll(&ready, 1, -1);
    if (n > 0) return true;  // readable, writable, or hung up: the next call says which
    if (n < 0 && errno != EINTR) return false;
  }
}

bool NotReadyYet(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

namespace {

// SIGTERM held back before any other code of the program runs, C++'s
// static initialisation included: one that comes while the process starts
// is kept for whatever the process turns out to be (PrepareProcess).
[[gnu::constructor(101)]] void HoldBackTerminationAtStart() {
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
}

// A standard descriptor left closed by whoever started the process would be
// the number of the next socket or file opened, and a line meant for the log
// would go into a client's stream or a request's body. Each closed one is the
// null device instead, before any other code can open anything; a closed
// standard error thus counts as discarded, as before. One poll over the
// three tells which are closed, so a CGI run pays one call.
[[gnu::constructor(101)]] void OpenClosedStandardDescriptors() {
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(standard, 3, 0) <= 0) return;
  for (const pollfd& descriptor : standard) {
    // open takes the lowest free number, which is this one: those below are open.
    if ((descriptor.revents & POLLNVAL) != 0) (void)::open("/dev/null", O_RDWR);
  }
}

}  // namespace

namespace platform {

void PrepareProcess() {
  // Without these a write to a pipe whose reader has gone, or past a file
  // size limit, ends the process; ignored, such a write fails and is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM is held back already: HoldBackTerminationAtStart did it as the
  // program loaded.
}

void EndOnTermination() {
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

Handle GetStandardHandle(int which) {
  if (which == kStandardInput) return STDIN_FILENO;
  return which == kStandardOutput ? STDOUT_FILENO : STDERR_FILENO;
}

std::optional<std::string> GetVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetProgramName(const char* startedAs) {
  std::string path = startedAs != nullptr ? startedAs : "";
#ifdef __linux__
  // execve lets a caller give no argv[0] at all; the kernel still knows the file.
  if (path.empty()) {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) path.assign(target, static_cast<std::size_t>(n));
  }
#endif
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsTerminal(Handle handle) { return ::isatty(static_cast<int>(handle)) == 1; }

std::optional<std::string_view> GetEnvironmentEntry(std::size_t n) {
  if (environ == nullptr || n == 0) return std::nullopt;
  // environ ends at its null pointer, and only there: an empty string among
  // the entries is an entry. It has no length, so walk on from the last
  // entry asked for, and a rising n costs one step each.
  static std::size_t last_n = 0;
  static char** last = nullptr;
  if (last == nullptr || n < last_n) {
    last_n = 1;
    last = environ;
  }
  while (last_n < n) {
    if (*last == nullptr) return std::nullopt;
    ++last;
    ++last_n;
  }
  if (*last == nullptr) return std::nullopt;
  return std::string_view(*last);
}

std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count) {
  const int fd = static_cast<int>(handle);
  for (;;) {
    ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (NotReadyYet(errno) && WaitUntilReady(fd, POLLIN)) continue;
    return 0;
  }
}

std::size_t WriteHandle(Handle handle, std::string_view bytes) {
  const int fd = static_cast<int>(handle);
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + taken, bytes.size() - taken);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && NotReadyYet(errno) && WaitUntilReady(fd, POLLOUT)) continue;
    if (n <= 0) break;  // the reader has gone, the device is full or the file at its limit
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

std::int64_t GetHandlePosition(Handle handle) {
  return ::lseek(static_cast<int>(handle), 0, SEEK_CUR);
}

void SetHandlePosition(Handle handle, std::int64_t offset) {
  (void)::lseek(static_cast<int>(handle), offset, SEEK_SET);  // fails on a pipe, as it should
}

void TruncateHandle(Handle handle) {
  int fd = static_cast<int>(handle);
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here >= 0) (void)::ftruncate(fd, here);  // fails on a device, as it should
}

void EndProcess(int status) { std::exit(status); }

std::int64_t GetMonotonicTime() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void KeepFreedMemory() {
#ifdef __GLIBC__
  // Otherwise each large block is a mapping of its own, handed back when it
  // is freed, and the heap's freed top goes back past a small threshold.
  (void)::mallopt(M_MMAP_MAX, 0);
  (void)::mallopt(M_TRIM_THRESHOLD, INT32_MAX);
#endif
}

void PrepareLargeBuffer(void* start, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only the whole large pages inside the buffer can be large ones.
  constexpr std::uintptr_t kLargePage = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (begin + size) & ~(kLargePage - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a hint
#else
  (void)start;
  (void)size;
#endif
}

bool IsDiscardedHandle(Handle handle) {
  struct stat target {};
  if (::fstat(static_cast<int>(handle), &target) != 0) return errno == EBADF;
  struct stat null {};
  return S_ISCHR(target.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         target.st_rdev == null.st_rdev;
}

namespace {

// A descriptor of the process's own on what fd (a pipe, a FIFO, a terminal)
// is open to, with O_NONBLOCK: opened anew by its /proc name, it is an open
// file of its own, so the flag is not the web server's too. -1 where it
// cannot be had (no /proc, or a pipe whose reader has gone).
int OpenOwnNonBlocking(int fd) {
  static int own = -2;  // not tried yet
  static int of = -1;
  if (own == -2 || of != fd) {
    if (own >= 0) (void)::close(own);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    own = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    of = fd;
  }
  return own;
}

bool WriteOnce(int fd, std::string_view bytes) {
  ssize_t n;
  do n = ::write(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

bool WriteLinesWithoutWaiting(Handle handle, std::string_view lines) {
  const int fd = static_cast<int>(handle);
  struct stat target {};
  if (::fstat(fd, &target) != 0) return false;
  if (S_ISSOCK(target.st_mode)) {
    // The journal's stream, for one: a socket is told not to wait call by
    // call. A stream socket with room for part of the lines takes that part.
    ssize_t n;
    do n = ::send(fd, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n > 0;
  }
  // A file or a block device takes its bytes without waiting on anyone.
  if (!S_ISFIFO(target.st_mode) && !S_ISCHR(target.st_mode)) return WriteHandle(handle, lines) == lines.size();
  // A pipe or a terminal: O_NONBLOCK would belong to the open file the web
  // server shares, so the write goes through a descriptor of the process's
  // own with the flag set; a poll before a plain write would still wait
  // where another writer (a worker, the server) took the room in between.
  // A pipe takes a write of at most PIPE_BUF bytes whole or not at all.
  std::string cut;
  if (lines.size() > PIPE_BUF) {
    cut.assign(lines.substr(0, PIPE_BUF - 1)).push_back('\n');
    lines = cut;
  }
  const int own = OpenOwnNonBlocking(fd);
  if (own >= 0) return WriteOnce(own, lines);
  // Without a descriptor of its own: room now means a free slot in the pipe,
  // which a write of PIPE_BUF fills without waiting, unless another writer
  // takes the slot first.
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0 && WriteOnce(fd, lines);
}

namespace {

// The syslog socket, connected again after a failed send: the logger
// (journald, rsyslog) may have restarted. glibc's syslog(3) would wait on a
// logger that reads nothing; this one never waits.
int systemLog = -1;

bool ConnectSystemLog() {
  systemLog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (systemLog < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (::connect(systemLog, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  (void)::close(systemLog);
  systemLog = -1;
  return false;
}

// The local syslog line: "<PRI>Mmm dd hh:mm:ss NAME[PID]: " and the text,
// the time local and the month in English whatever the locale.
std::string FormatSystemLogLine(std::string_view name, std::string_view text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  tm local{};
  (void)::localtime_r(&now, &local);
  char stamp[32];
  (void)std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", LOG_DAEMON | LOG_ERR,
                      kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line.append(name).append("[").append(std::to_string(::getpid())).append("]: ").append(text);
  return line;
}

}  // namespace

bool WriteSystemLog(std::string_view name, std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::string datagram = FormatSystemLogLine(name, line);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (systemLog < 0 && !ConnectSystemLog()) return false;
    ssize_t n;
    do n = ::send(systemLog, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return true;
    // A logger that is behind keeps its socket: the line is dropped.
    if (NotReadyYet(errno) || errno == ENOBUFS) return false;
    (void)::close(systemLog);
    systemLog = -1;
  }
  return false;
}

}  // namespace platform
