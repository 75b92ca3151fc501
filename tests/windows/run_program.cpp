// The Windows driver's harness: the child's handles, the threads that feed
// and drain them, and the wait for the child.
#include "run_program.h"

#include <algorithm>
#include <atomic>

namespace {

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// A file in the folder of this test program, where the build puts the
// programs it starts.
std::string Beside(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  folder.resize(folder.find_last_of("\\/") + 1);
  return folder + name;
}

std::string EnvironmentBlock(const std::vector<std::string>& entries) {
  std::string block;
  for (const std::string& entry : entries) {
    block += entry;
    block.push_back('\0');
  }
  block.push_back('\0');
  if (entries.empty()) block.push_back('\0');
  return block;
}

// A new temporary file holding the given bytes; the caller deletes it.
std::string TemporaryFile(const std::string& contents) {
  char folder[MAX_PATH];
  char name[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  GetTempFileNameA(folder, "env", 0, name);
  HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, file) << "CreateFile error " << GetLastError();
  DWORD written = 0;
  if (!contents.empty()) {
    EXPECT_TRUE(WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
  }
  CloseHandle(file);
  return name;
}

HANDLE OpenForChild(const std::string& path, DWORD access) {
  HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, file) << "CreateFile error " << GetLastError();
  return file;
}

std::string ReadToEnd(HANDLE handle, DWORD piece = 65536, DWORD pause_ms = 0) {
  std::string bytes;
  std::string buffer(piece, '\0');
  DWORD n = 0;
  for (;;) {
    if (pause_ms > 0) Sleep(pause_ms);
    if (!ReadFile(handle, buffer.data(), piece, &n, nullptr) || n == 0) return bytes;
    bytes.append(buffer.data(), n);
  }
}

std::string ReadFileAt(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, file) << "CreateFile error " << GetLastError();
  std::string bytes = ReadToEnd(file);
  CloseHandle(file);
  return bytes;
}

// A pipe with one end for the child to inherit; ours is kept from it, so
// closing ours ends the pipe for the child.
void MakePipe(HANDLE* child_end, HANDLE* our_end, bool child_reads) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  *child_end = child_reads ? read : write;
  *our_end = child_reads ? write : read;
  SetHandleInformation(*our_end, HANDLE_FLAG_INHERIT, 0);
}

// A named pipe: our end is the server, the child's the client, set to the
// given mode (PIPE_NOWAIT, PIPE_READMODE_MESSAGE).
void MakeNamedPipe(HANDLE* child_end, HANDLE* our_end, bool child_reads, DWORD type, DWORD child_mode) {
  static std::atomic<int> count{0};
  const std::string name = "\\\\.\\pipe\\envpage-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(count++);
  *our_end = CreateNamedPipeA(name.c_str(), child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND,
                              type | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, *our_end) << "CreateNamedPipe error " << GetLastError();
  const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  *child_end = CreateFileA(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, *child_end) << "opening the pipe's client end: error " << GetLastError();
  DWORD mode = child_mode;
  EXPECT_TRUE(SetNamedPipeHandleState(*child_end, &mode, nullptr, nullptr))
      << "SetNamedPipeHandleState error " << GetLastError();
}

struct Feed {
  HANDLE pipe;
  const Child* child;
};

DWORD WINAPI FeedInput(void* context) {
  Feed* feed = static_cast<Feed*>(context);
  const Child& child = *feed->child;
  const std::string& bytes = child.input;
  const bool one_message = child.inputChannel == Channel::kMessagePipe;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (done > 0 && child.feedPauseMs > 0) Sleep(child.feedPauseMs);
    std::size_t piece = bytes.size() - done;
    if (!one_message) piece = std::min<std::size_t>(piece, child.feedPiece > 0 ? child.feedPiece : 1 << 20);
    DWORD n = 0;
    // A failure means the child stopped reading: it read what it wanted.
    if (!WriteFile(feed->pipe, bytes.data() + done, static_cast<DWORD>(piece), &n, nullptr) || n == 0) break;
    done += n;
  }
  // A named pipe's server end drops what is unread when it closes: wait
  // until the child has read everything (or gone).
  if (child.inputChannel != Channel::kPipe) FlushFileBuffers(feed->pipe);
  CloseHandle(feed->pipe);
  return 0;
}

struct Drain {
  HANDLE pipe;
  const Child* child;
  std::string bytes;
};

DWORD WINAPI DrainOutput(void* context) {
  Drain* drain = static_cast<Drain*>(context);
  drain->bytes = ReadToEnd(drain->pipe, drain->child->drainPiece, drain->child->drainPauseMs);
  return 0;
}

}  // namespace

std::string ProgramPath(const char* name) {
  char chosen[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("ENVPAGE_PATH", chosen, MAX_PATH);
  if (std::string(name) == "envpage.exe" && n > 0 && n < MAX_PATH) return std::string(chosen, n);
  return Beside(name);
}

const char* Name(Channel channel) {
  switch (channel) {
    case Channel::kPipe: return "pipe";
    case Channel::kFile: return "file";
    case Channel::kAppendOnlyFile: return "append-only file";
    case Channel::kNoWaitPipe: return "no-wait pipe";
    case Channel::kMessagePipe: return "message pipe";
  }
  return "?";
}

Result RunProgram(const Child& child) {
  Result result;
  HANDLE child_in = nullptr;
  HANDLE feed_pipe = nullptr;
  std::string input_path;
  switch (child.inputChannel) {
    case Channel::kPipe:
      MakePipe(&child_in, &feed_pipe, true);
      break;
    case Channel::kNoWaitPipe:
      MakeNamedPipe(&child_in, &feed_pipe, true, PIPE_TYPE_BYTE, PIPE_READMODE_BYTE | PIPE_NOWAIT);
      break;
    case Channel::kMessagePipe:
      MakeNamedPipe(&child_in, &feed_pipe, true, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                    PIPE_READMODE_MESSAGE | PIPE_WAIT);
      break;
    case Channel::kFile:
    case Channel::kAppendOnlyFile:
      input_path = TemporaryFile(child.input);
      child_in = OpenForChild(input_path, GENERIC_READ);
      break;
  }

  HANDLE child_out = nullptr;
  HANDLE drain_pipe = nullptr;
  std::string output_path;
  switch (child.output) {
    case Channel::kPipe:
    case Channel::kMessagePipe:
      MakePipe(&child_out, &drain_pipe, false);
      break;
    case Channel::kNoWaitPipe:
      MakeNamedPipe(&child_out, &drain_pipe, false, PIPE_TYPE_BYTE, PIPE_READMODE_BYTE | PIPE_NOWAIT);
      break;
    case Channel::kFile:
      output_path = TemporaryFile(child.fileBefore);
      child_out = OpenForChild(output_path, GENERIC_READ | GENERIC_WRITE);
      SetFilePointer(child_out, 0, nullptr, FILE_END);
      break;
    case Channel::kAppendOnlyFile:
      output_path = TemporaryFile(child.fileBefore);
      child_out = OpenForChild(output_path, FILE_APPEND_DATA);
      break;
  }
  if (child.closeReader && drain_pipe != nullptr) {
    CloseHandle(drain_pipe);
    drain_pipe = nullptr;
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = nullptr;
  std::string program = ProgramPath(child.program);
  std::string command_line = "\"" + program + "\"";
  if (!child.arguments.empty()) command_line += " " + child.arguments;
  std::string block = EnvironmentBlock(child.environment);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, block.data(),
                                nullptr, &startup, &process);
  EXPECT_TRUE(started) << "CreateProcess " << program << ": error " << GetLastError();
  CloseHandle(child_out);
  CloseHandle(child_in);

  HANDLE feeder = nullptr;
  Feed feed{feed_pipe, &child};
  if (feed_pipe != nullptr) feeder = CreateThread(nullptr, 0, FeedInput, &feed, 0, nullptr);
  HANDLE drainer = nullptr;
  Drain drain{drain_pipe, &child, {}};
  if (drain_pipe != nullptr) drainer = CreateThread(nullptr, 0, DrainOutput, &drain, 0, nullptr);

  if (started) {
    if (WaitForSingleObject(process.hProcess, child.timeoutMs) != WAIT_OBJECT_0) {
      result.timedOut = true;
      ADD_FAILURE() << child.program << " did not end within " << child.timeoutMs << " ms";
      TerminateProcess(process.hProcess, 0xdead);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE thread : {feeder, drainer}) {
    if (thread == nullptr) continue;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (drain_pipe != nullptr) {
    result.output = std::move(drain.bytes);
    CloseHandle(drain_pipe);
  }
  if (!output_path.empty()) {
    result.output = ReadFileAt(output_path);
    DeleteFileA(output_path.c_str());
  }
  if (!input_path.empty()) DeleteFileA(input_path.c_str());
  return result;
}

std::vector<std::string> ReceivedEnvironment(const std::vector<std::string>& given) {
  Child probe{given};
  probe.program = "print_environment.exe";
  Result result = RunProgram(probe);
  EXPECT_EQ(0u, result.exitCode);
  std::vector<std::string> received;
  for (std::size_t start = 0; start < result.output.size();) {
    std::size_t end = result.output.find('\0', start);
    if (end == std::string::npos) end = result.output.size();
    received.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_GE(received.size(), given.size());
  EXPECT_TRUE(std::equal(given.begin(), given.end(), received.begin(),
                         received.begin() + std::min(given.size(), received.size())))
      << "the child did not receive the given block first, as given (ANSI code page " << GetACP() << ")";
  return received;
}

::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(want.size(), got.size());
  std::size_t at = std::mismatch(want.begin(), want.begin() + common, got.begin()).first - want.begin();
  const std::size_t from = at < 160 ? 0 : at - 160;
  return ::testing::AssertionFailure()
         << "outputs differ from byte " << at << " (" << want.size() << " bytes wanted, " << got.size()
         << " got)\n  wanted: " << ::testing::PrintToString(want.substr(from, 320))
         << "\n     got: " << ::testing::PrintToString(got.substr(std::min(from, got.size()), 320));
}
