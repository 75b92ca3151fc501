// The whole-OS seam on POSIX: descriptors, read/write/lseek/ftruncate,
// environ, the clock, the heap's policy and syslog.
#include "platform.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

void WriteSystemLog(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // No ident: glibc names the program as it was started.
  static const bool opened = (::openlog(nullptr, LOG_PID, LOG_DAEMON), true);
  (void)opened;
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace platform
