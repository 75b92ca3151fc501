// The floor under a FastCGI request over a named pipe: how fast this
// kernel32 (or wine) does the pipe calls a request costs, between two
// processes as a server and its responder are. Prints
//   connections/s  CreateFile by name, ConnectNamedPipe, 100 bytes each
//                  way, close and DisconnectNamedPipe (mod_fcgid's pattern)
//   round trips/s  100 bytes each way on one kept connection (IIS's)
//   MB/s           64 KiB writes one way, read in 64 KiB pieces
// Built beside the tests, run by hand: pipe_round_trip.exe [seconds].
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ReadExactly(HANDLE pipe, char* into, DWORD n) {
  DWORD got = 0;
  while (got < n) {
    DWORD done = 0;
    if (!ReadFile(pipe, into + got, n - got, &done, nullptr)) return false;
    got += done;
  }
  return true;
}

bool WriteAll(HANDLE pipe, const char* from, DWORD n) {
  DWORD done = 0;
  return WriteFile(pipe, from, n, &done, nullptr) && done == n;
}

// The responder's side: for each connection, echo 100-byte messages until
// the client closes; a first byte 'S' means "stream": read to the end.
int Serve(const char* name) {
  HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 8192,
                                 8192, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(name).substr(9) + "-ready").c_str());
  if (ready != nullptr) SetEvent(ready);
  std::string buffer(65536, '\0');
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 3;
    for (;;) {
      if (!ReadExactly(pipe, buffer.data(), 100)) break;
      if (buffer[0] == 'Q') return 0;
      if (buffer[0] == 'S') {
        DWORD done = 0;
        while (ReadFile(pipe, buffer.data(), 65536, &done, nullptr) && done > 0) {
        }
        break;
      }
      if (!WriteAll(pipe, buffer.data(), 100)) break;
    }
    DisconnectNamedPipe(pipe);
  }
}

HANDLE Open(const std::string& name) {
  for (;;) {
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeA(name.c_str(), 1000);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      Sleep(0);  // between DisconnectNamedPipe and the next ConnectNamedPipe the instance is not there
    } else {
      return INVALID_HANDLE_VALUE;
    }
  }
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to, const LARGE_INTEGER& frequency) {
  return double(to.QuadPart - from.QuadPart) / frequency.QuadPart;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string name = "\\\\.\\pipe\\envpage-floor-" + std::to_string(GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (name.substr(9) + "-ready").c_str());

  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string program(path, n);
  std::string command_line = "\"" + program + "\" --serve " + name;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("CreateProcess error %lu\n", GetLastError());
    return 1;
  }
  if (WaitForSingleObject(ready, 10000) != WAIT_OBJECT_0) {
    std::printf("the serving process did not start\n");
    TerminateProcess(process.hProcess, 1);
    return 1;
  }

  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  char message[100] = {'m'};
  char reply[100];

  long connections = 0;
  QueryPerformanceCounter(&start);
  do {
    HANDLE pipe = Open(name);
    if (pipe == INVALID_HANDLE_VALUE || !WriteAll(pipe, message, 100) || !ReadExactly(pipe, reply, 100)) {
      std::printf("a connection failed: error %lu\n", GetLastError());
      return 1;
    }
    CloseHandle(pipe);
    ++connections;
    QueryPerformanceCounter(&now);
  } while (Seconds(start, now, frequency) < seconds);
  const double perConnection = connections / Seconds(start, now, frequency);

  HANDLE kept = Open(name);
  long trips = 0;
  QueryPerformanceCounter(&start);
  do {
    if (!WriteAll(kept, message, 100) || !ReadExactly(kept, reply, 100)) {
      std::printf("a round trip failed: error %lu\n", GetLastError());
      return 1;
    }
    ++trips;
    QueryPerformanceCounter(&now);
  } while (Seconds(start, now, frequency) < seconds);
  const double perTrip = trips / Seconds(start, now, frequency);

  char stream[100] = {'S'};
  WriteAll(kept, stream, 100);
  std::string block(65536, 'b');
  long long bytes = 0;
  QueryPerformanceCounter(&start);
  do {
    if (!WriteAll(kept, block.data(), 65536)) break;
    bytes += 65536;
    QueryPerformanceCounter(&now);
  } while (Seconds(start, now, frequency) < seconds);
  const double megabytes = bytes / 1e6 / Seconds(start, now, frequency);
  CloseHandle(kept);

  HANDLE last = Open(name);
  char quit[100] = {'Q'};
  WriteAll(last, quit, 100);
  CloseHandle(last);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);

  std::printf("new connection per exchange: %.0f connections/s (%.1f us each)\n", perConnection, 1e6 / perConnection);
  std::printf("kept connection: %.0f round trips/s of 100 bytes each way (%.1f us each)\n", perTrip, 1e6 / perTrip);
  std::printf("one way, 64 KiB writes: %.0f MB/s\n", megabytes);
  return 0;
}
