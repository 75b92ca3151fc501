// Starts the program with fork and execve on the standard handles a case
// asks for, feeds and drains them on threads of their own, and reaps the
// child against a deadline.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// A new temporary file holding bytes; its descriptor is open for reading
// and writing, at the file's end.
int TemporaryFile(std::string& path, const std::string& bytes) {
  path = (std::filesystem::temp_directory_path() / "envpage-child-XXXXXX").string();
  int fd = mkostemp(path.data(), O_CLOEXEC);
  Check(fd >= 0, "mkostemp");
  Feed(fd, bytes, 0, std::chrono::milliseconds(0));
  return fd;
}

const char* ProgramPath() {
  const char* chosen = std::getenv("ENVPAGE_PATH");
  return chosen != nullptr && *chosen != '\0' ? chosen : ENVPAGE_PATH;
}

// What the child does between fork and execve, worked out beforehand: from
// fork on it may only make async-signal-safe calls.
struct ChildSetup {
  int in = -1;   // becomes descriptor 0; -1 closes it
  int out = -1;  // becomes descriptor 1; -1 closes it
  int err = 2;   // becomes descriptor 2; 2 keeps this process's, -1 closes it
  std::uint64_t fileSizeLimit = 0;
  std::uint64_t memoryLimit = 0;
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
};

[[noreturn]] void BecomeTheProgram(const ChildSetup& setup) {
  // The server's dispositions, not this process's.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &by_default, nullptr);
  sigaction(SIGXFSZ, &by_default, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The descriptors given are all above 2, so neither dup2 overwrites the
  // other's source; dup2 also clears close-on-exec on the copies.
  if (setup.in >= 0) dup2(setup.in, 0);
  else close(0);
  if (setup.out >= 0) dup2(setup.out, 1);
  else close(1);
  if (setup.err > 2) dup2(setup.err, 2);
  else if (setup.err < 0) close(2);
  const std::pair<int, std::uint64_t> limits[] = {{RLIMIT_FSIZE, setup.fileSizeLimit},
                                                   {RLIMIT_AS, setup.memoryLimit}};
  for (const auto& [resource, value] : limits) {
    if (value == 0) continue;
    struct rlimit limit {};
    getrlimit(resource, &limit);
    limit.rlim_cur = static_cast<rlim_t>(value);
    if (setrlimit(resource, &limit) != 0) _exit(126);
  }
  execve(setup.path, setup.argv, setup.envp);
  _exit(127);
}

}  // namespace

ChildResult RunChild(const ChildRun& run, Output output) {
  signal(SIGPIPE, SIG_IGN);  // this process's own writes to a child that has gone
  // Descriptors 0 to 2 held open, so every one made below lies above them.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) Check(open("/dev/null", O_RDWR) == fd, "open /dev/null");
  }

  int in[2] = {-1, -1};   // [0] the child's, [1] the feeder's
  int out[2] = {-1, -1};  // [0] the reader's, [1] the child's
  int file = -1;          // an output file, read back afterwards through path
  int terminal = -1;      // the master of the child's terminal
  std::string path;
  ChildSetup setup;

  if (output == Output::kInputFile) {
    file = TemporaryFile(path, run.input);
    Check(lseek(file, 0, SEEK_SET) == 0, "lseek");
    setup.in = file;
    setup.out = file;
  } else if (run.inputKind == Input::kTerminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0, "posix_openpt");
    in[0] = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(in[0] >= 0, "open the terminal");
    setup.in = in[0];
  } else if (run.inputKind != Input::kClosed) {
    MakePipe(in);
    if (run.inputKind == Input::kNonBlockingPipe) SetNonBlocking(in[0]);
    setup.in = in[0];
  }

  switch (output) {
    case Output::kPipe:
    case Output::kNonBlockingPipe:
    case Output::kReaderGone:
      MakePipe(out);
      if (output == Output::kNonBlockingPipe) SetNonBlocking(out[1]);
      if (output == Output::kReaderGone) CloseIfOpen(out[0]);
      setup.out = out[1];
      break;
    case Output::kSocket:
      Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0, "socketpair");
      setup.out = out[1];
      break;
    case Output::kClosed:
      break;
    case Output::kDevFull:
      out[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
      Check(out[1] >= 0, "open /dev/full");
      setup.out = out[1];
      break;
    case Output::kFile:
      file = TemporaryFile(path, run.fileBefore + run.fileAfter);
      Check(lseek(file, static_cast<off_t>(run.fileBefore.size()), SEEK_SET) >= 0, "lseek");
      setup.out = file;
      break;
    case Output::kAppendFile:
      file = TemporaryFile(path, run.fileBefore);
      out[1] = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      Check(out[1] >= 0, "open for appending");
      setup.out = out[1];
      break;
    case Output::kInputFile:
      break;
  }

  std::vector<char*> envp;
  for (const std::string& entry : run.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* program = ProgramPath();
  std::vector<char*> argv;
  if (run.arguments) {
    for (const std::string& argument : *run.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  } else {
    argv.push_back(const_cast<char*>(program));
  }
  argv.push_back(nullptr);
  setup.path = program;
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.fileSizeLimit = run.fileSizeLimit;
  setup.memoryLimit = run.memoryLimit;
  int err[2] = {-1, -1};  // a pipe for standard error whose reader has gone
  int captured = -1;  // the unlinked file standard error goes to
  switch (run.errorOutput) {
    case ErrorOutput::kCaptured: {
      const char* directory = std::getenv("TMPDIR");
      std::string name = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                         "/envpage-stderr-XXXXXX";
      captured = mkostemp(name.data(), O_CLOEXEC);
      Check(captured >= 0, "mkostemp");
      unlink(name.c_str());
      err[1] = dup(captured);
      Check(err[1] >= 0, "dup");
      (void)fcntl(err[1], F_SETFD, FD_CLOEXEC);
      setup.err = err[1];
      break;
    }
    case ErrorOutput::kInherited:
      break;
    case ErrorOutput::kClosed:
      setup.err = -1;
      break;
    case ErrorOutput::kReaderGone:
      MakePipe(err);
      CloseIfOpen(err[0]);
      setup.err = err[1];
      break;
    case ErrorOutput::kDevFull:
      err[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
      Check(err[1] >= 0, "open /dev/full");
      setup.err = err[1];
      break;
  }

  pid_t pid = fork();
  if (pid == 0) BecomeTheProgram(setup);
  const int forked = errno;
  CloseIfOpen(in[0]);
  CloseIfOpen(out[1]);
  CloseIfOpen(err[1]);
  if (pid < 0) {
    CloseIfOpen(in[1]);
    CloseIfOpen(out[0]);
    CloseIfOpen(err[0]);
    CloseIfOpen(terminal);
    CloseIfOpen(file);
    if (!path.empty()) unlink(path.c_str());
    errno = forked;
    Check(false, "fork");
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
  CloseIfOpen(terminal);

  result.exited = WIFEXITED(status);
  if (result.exited) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peakKilobytes = usage.ru_maxrss;
  CloseIfOpen(file);
  if (!path.empty()) {
    result.output = ReadFile(path);
    unlink(path.c_str());
  }
  if (captured >= 0) {
    (void)lseek(captured, 0, SEEK_SET);
    result.errorOutput = Drain(captured, std::chrono::milliseconds(0));
    close(captured);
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
    case Input::kTerminal: return "input a terminal";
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
    case Output::kSocket: return "socket";
    case Output::kFile: return "output file";
    case Output::kAppendFile: return "file opened for appending";
    case Output::kInputFile: return "the input's own file";
  }
  return "?";
}
