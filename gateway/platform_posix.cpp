// The platform seam on POSIX: descriptors, read/write/lseek/ftruncate and
// environ.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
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

namespace platform {

void PrepareProcess() {
  // Without these a write to a pipe whose reader has gone, or past a file
  // size limit, ends the process; ignored, such a write fails and is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

Handle GetStandardHandle(int which) {
  return which == kStandardInput ? STDIN_FILENO : STDOUT_FILENO;
}

std::string GetVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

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

}  // namespace platform
