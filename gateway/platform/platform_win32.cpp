// The whole-OS seam on Windows: kernel32 handles, ReadFile/WriteFile,
// SetFilePointer/SetEndOfFile and the ANSI environment block.

// Set before windows.h is read; mingw's C++ headers may define NOMINMAX too.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

#include "platform.h"

namespace platform {

namespace {

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

HANDLE AsHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// A pipe in no-wait mode says "not now" without waiting, and kernel32 has
// no call that waits for such a pipe to be ready: give the peer a moment.
void WaitForPipe() { ::Sleep(1); }

bool IsNoWaitPipe(HANDLE h) {
  DWORD state = 0;
  return ::GetFileType(h) == FILE_TYPE_PIPE &&
         ::GetNamedPipeHandleStateA(h, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
         (state & PIPE_NOWAIT) != 0;
}

}  // namespace

void PrepareProcess() {
  // Nothing to arm: a write to a pipe whose reader has gone fails with an
  // error code here, it raises no signal.
}

Handle GetStandardHandle(int which) {
  // -10, -11 and -12 are STD_INPUT_HANDLE, STD_OUTPUT_HANDLE and STD_ERROR_HANDLE.
  return reinterpret_cast<Handle>(::GetStdHandle(static_cast<DWORD>(which)));
}

namespace {

// The environment block, taken once as ANSI code-page bytes and kept until
// the process ends: NAME=value entries, each ended by a NUL, and an empty
// entry after the last.
const char* EnvironmentBlock() {
  static const char* block = ::GetEnvironmentStringsA();
  return block;
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> GetVariable(const char* name) {
  // Read from an environment block, as the listing is, byte for byte: a
  // block has no length limit and keeps the code page's bytes whole, where
  // GetEnvironmentVariableA caps values and counts sizes in its own units.
  // A fresh block each time, so the value is the one set now. Names compare
  // as Windows compares them, without regard to ASCII case.
  char* block = ::GetEnvironmentStringsA();
  if (block == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(name);
  std::optional<std::string> value;
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    // A name may begin with '=' (the per-drive folders): no variable asked
    // for here does.
    if (entry[0] == '=' || std::strlen(entry) <= length || entry[length] != '=') continue;
    std::size_t i = 0;
    while (i < length && UpperAscii(entry[i]) == UpperAscii(name[i])) ++i;
    if (i == length) {
      value.emplace(entry + length + 1);
      break;
    }
  }
  (void)::FreeEnvironmentStringsA(block);  // only the copy is freed
  return value;
}

std::string GetProgramName(const char* startedAs) {
  std::string path = startedAs != nullptr ? startedAs : "";
  if (path.empty()) {
    char file[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, file, MAX_PATH);
    if (n > 0 && n < MAX_PATH) path.assign(file, n);
  }
  const std::size_t separator = path.find_last_of("\\/:");
  std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  // The system finds "envpage" and "envpage.EXE" alike: the name is the same.
  if (name.size() > 4) {
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = UpperAscii(c);
    if (suffix == ".EXE") name.resize(name.size() - 4);
  }
  return name;
}

bool IsTerminal(Handle handle) {
  DWORD mode = 0;
  return ::GetFileType(AsHandle(handle)) == FILE_TYPE_CHAR && ::GetConsoleMode(AsHandle(handle), &mode) != 0;
}

std::optional<std::string_view> GetEnvironmentEntry(std::size_t n) {
  // A Windows block ends at its empty entry. The cursor remembers the last
  // entry asked for, so a rising n costs one step each.
  static const char* cursor = nullptr;
  static std::size_t cursor_n = 0;
  const char* block = EnvironmentBlock();
  if (block == nullptr || n == 0) return std::nullopt;
  if (cursor == nullptr || n < cursor_n) {
    cursor = block;
    cursor_n = 1;
  }
  while (cursor_n < n) {
    if (*cursor == '\0') return std::nullopt;
    cursor += std::strlen(cursor) + 1;
    ++cursor_n;
  }
  if (*cursor == '\0') return std::nullopt;
  return std::string_view(cursor);
}

std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count) {
  const HANDLE h = AsHandle(handle);
  DWORD asked = static_cast<DWORD>(count < kLargestTransfer ? count : kLargestTransfer);
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(h, buffer, asked, &got, nullptr)) return got;  // 0: a file at its end
    switch (::GetLastError()) {
      case ERROR_MORE_DATA:
        // A message longer than the buffer: what filled it counts, and the
        // rest of the message comes with the next read.
        return got;
      case ERROR_NO_DATA:
        // A pipe in no-wait mode that is empty for now, not at its end.
        WaitForPipe();
        continue;
      default:
        // ERROR_BROKEN_PIPE: the writer has gone, the end of the input.
        return 0;
    }
  }
}

std::size_t WriteHandle(Handle handle, std::string_view bytes) {
  const HANDLE h = AsHandle(handle);
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    std::size_t rest = bytes.size() - taken;
    DWORD given = static_cast<DWORD>(rest < kLargestTransfer ? rest : kLargestTransfer);
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + taken, given, &written, nullptr)) break;  // reader gone, disk full
    if (written == 0) {
      // A full pipe in no-wait mode takes nothing and reports success;
      // anything else that takes nothing will take nothing more.
      if (!IsNoWaitPipe(h)) break;
      WaitForPipe();
      continue;
    }
    taken += written;
  }
  return taken;
}

std::int64_t GetHandlePosition(Handle handle) {
  // Only a file has a position. On a pipe the file object may still keep an
  // offset that means nothing, so the type is asked first.
  if (::GetFileType(AsHandle(handle)) != FILE_TYPE_DISK) return -1;
  LONG high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = ::SetFilePointer(AsHandle(handle), 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) | low);
}

void SetHandlePosition(Handle handle, std::int64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  // On a pipe this fails or moves nothing that matters, as it should.
  (void)::SetFilePointer(AsHandle(handle), static_cast<LONG>(offset & 0xffffffff), &high, FILE_BEGIN);
}

void TruncateHandle(Handle handle) {
  (void)::SetEndOfFile(AsHandle(handle));  // fails on a pipe or console, as it should
}

void EndProcess(int status) { ::ExitProcess(static_cast<UINT>(status)); }

// No signal is held back here: ExitProcess, or the server's
// TerminateProcess, ends the process at any time.
void EndOnTermination() {}

std::int64_t GetMonotonicTime() { return static_cast<std::int64_t>(::GetTickCount64()); }

// The C runtime's heap has no thresholds to set: what is freed stays with
// it already.
void KeepFreedMemory() {}

// Large pages on Windows need a privilege a web server's account rarely
// holds: the hint is not taken.
void PrepareLargeBuffer(void*, std::size_t) {}

bool IsDiscardedHandle(Handle handle) {
  // mod_fcgid starts its processes with no standard error at all.
  const HANDLE h = AsHandle(handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  // A character device that is no console is the null device here.
  DWORD mode = 0;
  return ::GetFileType(h) == FILE_TYPE_CHAR && !::GetConsoleMode(h, &mode);
}

// The handle as any other write: the web servers that start the program
// here (IIS, mod_fcgid) read its standard error.
bool WriteLinesWithoutWaiting(Handle handle, std::string_view lines) {
  return WriteHandle(handle, lines) == lines.size();
}

// What a debugger or a viewer of debug output shows: the event log would
// need advapi32, which a program beside nothing but the system may not take.
// It names the process itself, and never waits.
bool WriteSystemLog(std::string_view, std::string_view line) {
  std::string text(line);
  (void)::OutputDebugStringA(text.c_str());
  return true;
}

}  // namespace platform
