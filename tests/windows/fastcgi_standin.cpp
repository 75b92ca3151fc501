// A stand-in responder, only for checking the FastCGI host by hand before
// envpage.exe answers FastCGI itself (ENVPAGE_RESPONDER=fastcgi_standin.exe):
// it takes the listening pipe from its standard input, serves one
// connection at a time, and answers each request by running envpage.exe
// beside it as a CGI program with the params as its environment and the
// body as its input. Its STDOUT is the program's output, its app status
// the exit code. The shutdown event ends it at once when idle, after the
// answer when busy. Never registered as a test.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::atomic<bool> busy{false};
std::atomic<bool> stopping{false};

std::string Beside(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  folder.resize(folder.find_last_of("\\/") + 1);
  return folder + name;
}

DWORD WINAPI WatchShutdown(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  stopping = true;
  if (!busy) ExitProcess(0);
  return 0;
}

bool ReadExactly(HANDLE pipe, std::string& into, std::size_t n) {
  const std::size_t start = into.size();
  into.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    DWORD done = 0;
    if (!ReadFile(pipe, into.data() + start + got, static_cast<DWORD>(n - got), &done, nullptr)) return false;
    got += done;
  }
  return true;
}

bool WriteAll(HANDLE pipe, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD done = 0;
    if (!WriteFile(pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &done, nullptr)) return false;
    sent += done;
  }
  return true;
}

std::string Record(int type, int id, const std::string& content) {
  const std::size_t padding = (8 - content.size() % 8) % 8;
  std::string out = {1, static_cast<char>(type), static_cast<char>(id >> 8), static_cast<char>(id),
                     static_cast<char>(content.size() >> 8), static_cast<char>(content.size()),
                     static_cast<char>(padding), 0};
  return out + content + std::string(padding, '\0');
}

std::string Length(std::size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return {static_cast<char>((n >> 24) | 0x80), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The params stream as an environment block, in order.
std::string Block(const std::string& stream) {
  std::string block;
  std::size_t at = 0;
  auto length = [&]() -> std::size_t {
    const unsigned char first = static_cast<unsigned char>(stream[at]);
    if (first < 128) return ++at, first;
    std::size_t n = (first & 0x7f) << 24 | static_cast<unsigned char>(stream[at + 1]) << 16 |
                    static_cast<unsigned char>(stream[at + 2]) << 8 | static_cast<unsigned char>(stream[at + 3]);
    at += 4;
    return n;
  };
  while (at < stream.size()) {
    const std::size_t name = length();
    const std::size_t value = length();
    block += stream.substr(at, name) + "=" + stream.substr(at + name, value);
    block.push_back('\0');
    at += name + value;
  }
  block.push_back('\0');
  if (block.size() == 1) block.push_back('\0');
  return block;
}

struct Feed {
  HANDLE pipe;
  const std::string* body;
};

DWORD WINAPI FeedBody(void* context) {
  Feed* feed = static_cast<Feed*>(context);
  WriteAll(feed->pipe, *feed->body);
  CloseHandle(feed->pipe);
  return 0;
}

// Runs envpage.exe as CGI; its output and exit code.
std::string RunCgi(const std::string& params, const std::string& body, DWORD* exitCode) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  CreatePipe(&in_read, &in_write, &inheritable, 0);
  CreatePipe(&out_read, &out_write, &inheritable, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = nullptr;
  std::string program = Beside("envpage.exe");
  std::string command_line = "\"" + program + "\"";
  std::string block = Block(params);
  PROCESS_INFORMATION process{};
  *exitCode = 0xffffffff;
  const BOOL started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, block.data(),
                                      nullptr, &startup, &process);
  CloseHandle(in_read);
  CloseHandle(out_write);
  Feed feed{in_write, &body};
  HANDLE feeder = CreateThread(nullptr, 0, FeedBody, &feed, 0, nullptr);
  std::string output;
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(out_read, chunk, sizeof chunk, &n, nullptr) && n > 0) output.append(chunk, n);
  CloseHandle(out_read);
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  WaitForSingleObject(feeder, INFINITE);
  CloseHandle(feeder);
  return output;
}

// Serves one connection; returns when the host closes it or a request
// without FCGI_KEEP_CONN has been answered.
void Serve(HANDLE pipe) {
  std::string params, body;
  int id = 0;
  bool keep = false;
  for (;;) {
    std::string header;
    if (!ReadExactly(pipe, header, 8)) return;
    const int type = static_cast<unsigned char>(header[1]);
    const int record_id = static_cast<unsigned char>(header[2]) * 256 + static_cast<unsigned char>(header[3]);
    const std::size_t length = static_cast<unsigned char>(header[4]) * 256u + static_cast<unsigned char>(header[5]);
    std::string content;
    if (!ReadExactly(pipe, content, length + static_cast<unsigned char>(header[6]))) return;
    content.resize(length);
    if (type == 9) {  // GET_VALUES
      const std::string pairs = Length(14) + Length(1) + "FCGI_MAX_CONNS1" + Length(13) + Length(1) +
                                "FCGI_MAX_REQS1" + Length(15) + Length(1) + "FCGI_MPXS_CONNS0";
      if (!WriteAll(pipe, Record(10, 0, pairs))) return;
    } else if (type == 1) {
      id = record_id;
      keep = (static_cast<unsigned char>(content[2]) & 1) != 0;
      params.clear();
      body.clear();
      busy = true;
    } else if (type == 4 && record_id == id) {
      params += content;
    } else if (type == 5 && record_id == id && length > 0) {
      body += content;
    } else if (type == 5 && record_id == id) {
      DWORD status = 0;
      const std::string output = RunCgi(params, body, &status);
      std::string answer;
      for (std::size_t at = 0; at < output.size(); at += 65535) answer += Record(6, id, output.substr(at, 65535));
      answer += Record(6, id, "");
      const std::string end = {static_cast<char>(status >> 24), static_cast<char>(status >> 16),
                               static_cast<char>(status >> 8), static_cast<char>(status), 0, 0, 0, 0};
      answer += Record(3, id, end);
      const bool sent = WriteAll(pipe, answer);
      busy = false;
      if (stopping) {
        FlushFileBuffers(pipe);
        ExitProcess(0);
      }
      if (!sent || !keep) {
        FlushFileBuffers(pipe);
        return;
      }
    }
  }
}

}  // namespace

int main() {
  HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  char number[32];
  const DWORD n = GetEnvironmentVariableA("_FCGI_SHUTDOWN_EVENT_", number, sizeof number);
  if (n > 0 && n < sizeof number) {
    HANDLE event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(number, nullptr, 10)));
    CreateThread(nullptr, 0, WatchShutdown, event, 0, nullptr);
  }
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 2;
    Serve(pipe);
    DisconnectNamedPipe(pipe);
  }
}
