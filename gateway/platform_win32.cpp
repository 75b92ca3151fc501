// The platform seam on Windows: kernel32 handles, ReadFile/WriteFile,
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

}  // namespace

void PrepareProcess() {
  // Nothing to arm: a write to a pipe whose reader has gone fails with an
  // error code here, it raises no signal.
}

Handle GetStandardHandle(int which) {
  // -10 and -11 are STD_INPUT_HANDLE and STD_OUTPUT_HANDLE.
  return reinterpret_cast<Handle>(::GetStdHandle(static_cast<DWORD>(which)));
}

std::string GetVariable(const char* name) {
  std::string value(256, '\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to nothing
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n counts the terminating NUL as well
  }
}

std::string_view GetEnvironmentEntry(std::size_t n) {
  // The block is taken once, as ANSI code-page bytes, and kept until the
  // process ends. It holds NAME=value entries, each ended by a NUL, and an
  // empty entry after the last. The cursor remembers the last entry asked
  // for, so a rising n costs one step each.
  static const char* block = ::GetEnvironmentStringsA();
  static const char* cursor = nullptr;
  static std::size_t cursor_n = 0;
  if (block == nullptr || n == 0) return {};
  if (cursor == nullptr || n < cursor_n) {
    cursor = block;
    cursor_n = 1;
  }
  while (cursor_n < n) {
    if (*cursor == '\0') return {};  // past the last entry
    cursor += std::strlen(cursor) + 1;
    ++cursor_n;
  }
  return std::string_view(cursor);
}

// Large pages on Windows need a privilege a web server's account rarely
// holds, so the hint is not taken.
void AdviseLargeBuffer(void*, std::size_t) {}

std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count) {
  DWORD got = 0;
  DWORD asked = static_cast<DWORD>(count < kLargestTransfer ? count : kLargestTransfer);
  // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE; a file at its
  // end succeeds with nothing: both are the end of the input.
  if (!::ReadFile(AsHandle(handle), buffer, asked, &got, nullptr)) return 0;
  return got;
}

void WriteHandle(Handle handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD given = static_cast<DWORD>(bytes.size() < kLargestTransfer ? bytes.size() : kLargestTransfer);
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle), bytes.data(), given, &written, nullptr) || written == 0) {
      return;  // the reader has gone or the disk is full: drop it
    }
    bytes.remove_prefix(written);
  }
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

// Windows runs the CGI program alone: no handle is ever a listener, so
// none of the rest is reached but CloseHandle.
bool IsListeningSocket(Handle) { return false; }

Handle AcceptConnection(Handle) { return kNoHandle; }

std::string GetPeerAddress(Handle) { return {}; }

void CloseHandle(Handle handle) { (void)::CloseHandle(AsHandle(handle)); }

void NoteTerminationRequests() {}

bool TerminationRequested() { return false; }

bool WaitForInput(Handle) { return true; }

}  // namespace platform
