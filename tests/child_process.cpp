// Starts the program with posix_spawn on the standard handles a case asks
// for, feeds and drains them on threads of their own, and reaps the child
// against a deadline.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// Sanitized builds run several times slower; a child still running after
// this is taken to hang.
constexpr auto kDeadline = std::chrono::seconds(60);

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void MakePipe(int fds[2]) { Check(pipe2(fds, O_CLOEXEC) == 0, "pipe2"); }

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  Check(flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Hands the input over in pieces with pauses between them; stops at the
// first failed write, which means the child has stopped reading.
void Feed(int fd, const std::string& input, std::size_t piece, std::chrono::milliseconds pause) {
  std::size_t done = 0;
  while (done < input.size()) {
    if (done > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    std::size_t end = piece == 0 ? input.size() : std::min(input.size(), done + piece);
    while (done < end) {
      ssize_t n = write(fd, input.data() + done, end - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
}

// Reads to the end; with a pause, slowly enough that the pipe fills.
std::string Drain(int fd, std::chrono::milliseconds pause) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "open");
  std::string bytes = Drain(fd, std::chrono::milliseconds(0));
  close(fd);
  return bytes;
}

}  // namespace

ChildResult RunChild(const ChildRun& run, Output output) {
  signal(SIGPIPE, SIG_IGN);  // this process's own writes to a child that has gone

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  std::string path;

  if (run.inputKind == Input::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    MakePipe(in);
    if (run.inputKind == Input::kNonBlockingPipe) SetNonBlocking(in[0]);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }

  switch (output) {
    case Output::kPipe:
    case Output::kNonBlockingPipe:
    case Output::kReaderGone:
      MakePipe(out);
      if (output == Output::kNonBlockingPipe) SetNonBlocking(out[1]);
      if (output == Output::kReaderGone) CloseIfOpen(out[0]);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      break;
    case Output::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Output::kDevFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Output::kFile: {
      path = (std::filesystem::temp_directory_path() / "envpage-fault-XXXXXX").string();
      out[1] = mkostemp(path.data(), O_CLOEXEC);
      Check(out[1] >= 0, "mkostemp");
      Feed(out[1], run.fileBefore, 0, std::chrono::milliseconds(0));
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      break;
    }
  }

  // The server's disposition, not this process's: SIGPIPE at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> envp;
  for (const std::string& entry : run.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ENVPAGE_PATH), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, ENVPAGE_PATH, &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  CloseIfOpen(in[0]);
  CloseIfOpen(out[1]);
  if (spawned != 0) {
    CloseIfOpen(in[1]);
    CloseIfOpen(out[0]);
    errno = spawned;
    Check(false, "posix_spawn " ENVPAGE_PATH);
  }

  std::thread feeder([&] {
    if (in[1] < 0) return;
    Feed(in[1], run.input, run.piece, run.pause);
    CloseIfOpen(in[1]);
  });
  ChildResult result;
  std::thread reader([&] {
    if (out[0] < 0) return;
    result.output = Drain(out[0], run.pause);
    CloseIfOpen(out[0]);
  });

  int status = 0;
  struct rusage usage {};
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  feeder.join();
  reader.join();

  result.exited = WIFEXITED(status);
  if (result.exited) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peakKilobytes = usage.ru_maxrss;
  if (!path.empty()) {
    result.output = ReadFile(path);
    unlink(path.c_str());
  }
  return result;
}

std::string Describe(const ChildResult& result) {
  if (result.timedOut) return "did not end and was killed";
  if (!result.exited) return std::string("died of signal ") + strsignal(result.signal);
  return "exited with status " + std::to_string(result.exitStatus);
}

const char* Name(Input input) {
  switch (input) {
    case Input::kPipe: return "input pipe";
    case Input::kNonBlockingPipe: return "non-blocking input pipe";
    case Input::kClosed: return "input closed";
  }
  return "?";
}

const char* Name(Output output) {
  switch (output) {
    case Output::kPipe: return "output pipe";
    case Output::kNonBlockingPipe: return "non-blocking output pipe";
    case Output::kReaderGone: return "reader gone";
    case Output::kClosed: return "output closed";
    case Output::kDevFull: return "/dev/full";
    case Output::kFile: return "output file";
  }
  return "?";
}
