// The seam between the gateway and the operating system. One file per
// platform defines these functions; nothing above this header includes an
// OS header or learns which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Handle = std::intptr_t;  // a descriptor on POSIX, a HANDLE on Windows

constexpr int kStandardInput = -10;
constexpr int kStandardOutput = -11;

// Makes the process ready for a request: a client that has gone away must
// make writes fail, not end the process.
void PrepareProcess();

// The standard input (-10) or output (-11) handle.
Handle GetStandardHandle(int which);

// The value of an environment variable; an unset variable reads as "".
std::string GetVariable(const char* name);

// The n-th environment entry (from 1) as NAME=value, in the environment's
// own order; nothing past the last, where the environment ends by the
// platform's own rule. Cheap when n rises one at a time.
std::optional<std::string_view> GetEnvironmentEntry(std::size_t n);

// Reads up to count bytes, waiting for them where the handle is not ready
// yet; returns how many arrived, 0 at end of input or on a failed read.
std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count);

// Hands all bytes to the handle, going on after a short write and waiting
// where the handle is not ready yet; stops at the first failed write.
// Returns how many bytes the handle took; a shortfall is no failure.
std::size_t WriteHandle(Handle handle, std::string_view bytes);

// The handle's current position, or -1 where it has none (pipe, terminal).
// After a write to a file opened for appending, that is the file's end.
std::int64_t GetHandlePosition(Handle handle);

// Moves the handle to an offset from its start; fails silently where the
// handle cannot be positioned.
void SetHandlePosition(Handle handle, std::int64_t offset);

// Cuts the output off at its current position; fails silently where it
// cannot be cut.
void TruncateHandle(Handle handle);

[[noreturn]] void EndProcess(int status);

}  // namespace platform
