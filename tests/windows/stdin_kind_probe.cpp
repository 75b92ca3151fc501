// What a program can learn about the standard input it was started with:
// run without arguments, it starts itself once for each kind of handle a
// Windows web server may give (a FastCGI listening pipe, connected or not,
// the pipes and files CGI modules give, NUL, a console, none) and prints
// one line per kind. Built beside the tests, run by hand; it asserts
// nothing, it reports what this kernel32 says.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

std::string ErrorText(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return "ok";
    case ERROR_INVALID_HANDLE: return "INVALID_HANDLE";
    case ERROR_ACCESS_DENIED: return "ACCESS_DENIED";
    case ERROR_PIPE_LISTENING: return "PIPE_LISTENING";
    case ERROR_BROKEN_PIPE: return "BROKEN_PIPE";
    case ERROR_NO_DATA: return "NO_DATA";
    case ERROR_PIPE_NOT_CONNECTED: return "PIPE_NOT_CONNECTED";
    case ERROR_INVALID_FUNCTION: return "INVALID_FUNCTION";
    case ERROR_INVALID_PARAMETER: return "INVALID_PARAMETER";
    case ERROR_NOT_SUPPORTED: return "NOT_SUPPORTED";
    default: return "error " + std::to_string(error);
  }
}

const char* TypeText(DWORD type) {
  switch (type) {
    case FILE_TYPE_DISK: return "DISK";
    case FILE_TYPE_CHAR: return "CHAR";
    case FILE_TYPE_PIPE: return "PIPE";
    case FILE_TYPE_REMOTE: return "REMOTE";
    default: return "UNKNOWN";
  }
}

// The probes, on this process's own standard input; one line of fields.
int Report() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string line;
  SetLastError(0);
  const DWORD type = GetFileType(in);
  line += std::string("GetFileType=") + TypeText(type);
  if (type == FILE_TYPE_UNKNOWN) line += "(" + ErrorText(GetLastError()) + ")";

  DWORD flags = 0, out_size = 0, in_size = 0, instances = 0;
  if (GetNamedPipeInfo(in, &flags, &out_size, &in_size, &instances)) {
    line += std::string(" GetNamedPipeInfo=") + ((flags & PIPE_SERVER_END) ? "SERVER_END" : "CLIENT_END") +
            ((flags & PIPE_TYPE_MESSAGE) ? "|MESSAGE" : "|BYTE") + " out=" + std::to_string(out_size) +
            " in=" + std::to_string(in_size) + " max=" + std::to_string(instances);
  } else {
    line += " GetNamedPipeInfo=" + ErrorText(GetLastError());
  }

  DWORD available = 0;
  line += " PeekNamedPipe=";
  line += PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) ? "ok" : ErrorText(GetLastError());

  // A write of nothing: refused on a handle that may not write (the read
  // end of a one-way pipe), accepted or refused for the pipe's state on a
  // duplex end.
  DWORD written = 0;
  line += " WriteFile(0)=";
  line += WriteFile(in, "", 0, &written, nullptr) ? "ok" : ErrorText(GetLastError());

  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + 520] = {};
  auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (GetFileInformationByHandleEx(in, FileNameInfo, name, sizeof buffer - 2)) {
    std::string narrow;
    for (DWORD i = 0; i < name->FileNameLength / 2; ++i) narrow.push_back(static_cast<char>(name->FileName[i]));
    line += " name=" + narrow;
  } else {
    line += " name:" + ErrorText(GetLastError());
  }
  line += "\n";
  DWORD n = 0;
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  return 0;
}

std::string SelfPath() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

// Starts this program with the given standard input and prints its line.
void Probe(const char* kind, HANDLE child_in) {
  HANDLE report_read = nullptr, report_write = nullptr;
  CreatePipe(&report_read, &report_write, &inheritable, 0);
  SetHandleInformation(report_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = report_write;
  startup.hStdError = INVALID_HANDLE_VALUE;
  std::string program = SelfPath();
  std::string command_line = "\"" + program + "\" --report";
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("%-40s CreateProcess error %lu\n", kind, GetLastError());
    return;
  }
  CloseHandle(report_write);
  std::string text;
  char chunk[1024];
  DWORD n = 0;
  while (ReadFile(report_read, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(report_read);
  std::printf("%-40s %s", kind, text.c_str());
}

std::string TemporaryFile() {
  char folder[MAX_PATH], name[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  GetTempFileNameA(folder, "knd", 0, name);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--report") return Report();
  const std::string id = std::to_string(GetCurrentProcessId());

  // As mod_fcgid makes it: duplex, byte mode, any number of instances, 8 KiB.
  const std::string fcgid = "\\\\.\\pipe\\fcgidpipe-" + id + ".0";
  HANDLE listening = CreateNamedPipeA(fcgid.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 8192, 8192, 0, &inheritable);
  Probe("fcgid listening end, not yet connected", listening);
  CloseHandle(listening);

  const std::string fcgid1 = "\\\\.\\pipe\\fcgidpipe-" + id + ".1";
  listening = CreateNamedPipeA(fcgid1.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 8192, 8192, 0, &inheritable);
  HANDLE early = CreateFileA(fcgid1.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Probe("fcgid listening end, host connected", listening);
  CloseHandle(early);
  CloseHandle(listening);

  // One instance, as a server that serves one connection per process would.
  const std::string iis = "\\\\.\\pipe\\IISFCGI-" + id + "-probe";
  listening = CreateNamedPipeA(iis.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                               4096, 4096, 0, &inheritable);
  Probe("one-instance duplex listening end", listening);
  CloseHandle(listening);

  HANDLE read_end = nullptr, write_end = nullptr;
  CreatePipe(&read_end, &write_end, &inheritable, 0);
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  Probe("CreatePipe read end", read_end);
  CloseHandle(read_end);
  CloseHandle(write_end);

  // As Apache's runtime makes every pipe on NT: the read end a named
  // pipe's inbound server end, the write end its client.
  const std::string apr = "\\\\.\\pipe\\apr-pipe-" + id + ".0";
  read_end = CreateNamedPipeA(apr.c_str(), PIPE_ACCESS_INBOUND, 0, 1, 0, 65536, 1, &inheritable);
  write_end = CreateFileA(apr.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Probe("inbound named pipe server end (CGI)", read_end);
  CloseHandle(read_end);
  CloseHandle(write_end);

  const std::string path = TemporaryFile();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  Probe("a file", file);
  CloseHandle(file);
  DeleteFileA(path.c_str());

  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr);
  Probe("NUL", nul);
  CloseHandle(nul);

  HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) {
    std::printf("%-40s CreateFile(CONIN$) error %lu\n", "a console", GetLastError());
  } else {
    Probe("a console", console);
    CloseHandle(console);
  }
  Probe("none (INVALID_HANDLE_VALUE)", INVALID_HANDLE_VALUE);
  Probe("none (NULL)", nullptr);
  return 0;
}
