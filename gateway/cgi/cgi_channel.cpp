// The channel of a CGI request: the process's own environment and standard
// handles. Its output may be a file, which the error page rewinds and cuts;
// its error log is standard error, which the server writes to its log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "runtime.h"

namespace gateway {

namespace {

std::string GetProcessVariable(const char* name) { return platform::GetVariable(name).value_or(""); }

std::optional<std::string_view> GetProcessEntry(std::size_t n) { return platform::GetEnvironmentEntry(n); }

std::intptr_t GetProcessHandle(int which) { return platform::GetStandardHandle(which); }

std::size_t ReadStandardInput(char* buffer, std::size_t count) {
  return platform::ReadHandle(request.stdinHandle, buffer, count);
}

std::size_t WriteStandardOutput(std::string_view bytes) { return platform::WriteHandle(request.stdoutHandle, bytes); }

std::int64_t GetOutputPosition() { return platform::GetHandlePosition(request.stdoutHandle); }

void CutOutputAt(std::int64_t offset) {
  platform::SetHandlePosition(request.stdoutHandle, offset);
  platform::TruncateHandle(request.stdoutHandle);
}

void CutOutput() { platform::TruncateHandle(request.stdoutHandle); }

void WriteStandardError(std::string_view line) {
  // A closed or broken standard error drops the line, nothing more.
  (void)platform::WriteHandle(platform::GetStandardHandle(platform::kStandardError), line);
}

}  // namespace

const RequestChannel kCgiChannel = {GetProcessVariable, GetProcessEntry,   GetProcessHandle, ReadStandardInput,
                                    WriteStandardOutput, GetOutputPosition, CutOutputAt,      CutOutput,
                                    WriteStandardError};
const RequestChannel* channel = &kCgiChannel;

}  // namespace gateway
