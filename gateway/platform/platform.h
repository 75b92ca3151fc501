// The seam every operating system implements whole: the environment, the
// standard handles, reading, writing, positioning and cutting a handle,
// the clock and the end of the process. One file per OS defines these
// functions (platform_posix.cpp, platform_win32.cpp); nothing above this
// header includes an OS header or learns which OS it runs on. Serving
// request after request has a seam of its own (serving/serving.h).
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
constexpr int kStandardError = -12;

constexpr Handle kNoHandle = -1;

// Makes the process ready for a request: a client that has gone away must
// make writes fail, not end the process. Standard input, output and error
// are open from the process's start (on POSIX the seam opens the null device
// on any of them that was closed, as the program loads), so nothing the
// process opens later takes their numbers. A termination request (SIGTERM) is
// held back from the process's start (on POSIX the seam holds it as the
// program loads), so one that comes while the process finds out what it is
// to be is neither lost nor fatal; EndOnTermination or
// NoteTerminationRequests says what becomes of it.
void PrepareProcess();

// From here on a termination request ends the process, as it ends any
// program that asked nothing else; one held back since the start ends it now.
void EndOnTermination();

// The standard input (-10), output (-11) or error (-12) handle.
Handle GetStandardHandle(int which);

// The value of an environment variable; nothing when it is unset, which
// an empty value is not.
std::optional<std::string> GetVariable(const char* name);

// The program's own name, for the lines it writes to the error log: the
// last part of the path it was started by (argv[0]), on Windows without
// ".exe"; where that path is missing or empty, the executable file's name;
// "" where neither can be told.
std::string GetProgramName(const char* startedAs);

// True when the handle is a terminal (a console on Windows): a person, not
// a web server, is at the other end.
bool IsTerminal(Handle handle);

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

// Milliseconds of a clock that never goes back, from an arbitrary start.
std::int64_t GetMonotonicTime();

// How the allocator uses memory, chosen once by what the process is (a
// serving process has its own, in serving.h). A
// process that answers one request and ends (CGI): large blocks come from
// the heap and what is freed stays there, so the blocks made after a large
// one is freed take its pages, already there, instead of fresh ones.
void KeepFreedMemory();

// Readies a large buffer that is about to be filled: where the platform has
// large pages, the buffer takes them, and each costs one fault where small
// pages cost hundreds. A hint only.
void PrepareLargeBuffer(void* start, std::size_t size);

// --- The process's own lines, for the administrator ---

// True when what is written to the handle reaches no one: the null device
// (spawn-fcgi points standard error there), or no open handle at all.
bool IsDiscardedHandle(Handle handle);

// Hands lines (each ended by a newline) to the handle in one write, at once
// or not at all, never waiting for a reader that reads nothing, and without
// changing the handle's own mode, which the process that opened it shares.
// Lines longer than the handle takes whole at once are cut to fit, the last
// newline kept. True when the handle took them.
bool WriteLinesWithoutWaiting(Handle handle, std::string_view lines);

// Hands one line to the system's log at once or not at all, at error
// priority under name and the process id: the syslog socket on POSIX, which
// the journal takes where systemd runs; debug output on Windows
// (OutputDebugString). True when the log took it.
bool WriteSystemLog(std::string_view name, std::string_view line);

}  // namespace platform
