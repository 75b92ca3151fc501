// The fake platform's definitions of the seam.
#include "fake_platform.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

FakePlatform fake;

void ResetGateway() {
  request = CgiRequest{};
  fake = FakePlatform{};
}

int RunMain() {
  try {
    Main();
  } catch (const ProcessEnded& ended) {
    return ended.status;
  }
  return -1;  // not reached: Main always ends the process
}

namespace platform {

void PrepareProcess() {}

Handle GetStandardHandle(int which) { return which == kStandardInput ? 100 : 101; }

std::string GetVariable(const char* name) {
  std::string prefix = std::string(name) + "=";
  for (const std::string& entry : fake.environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return {};
}

std::optional<std::string_view> GetEnvironmentEntry(std::size_t n) {
  if (n == 0 || n > fake.environment.size()) return std::nullopt;
  return std::string_view(fake.environment[n - 1]);
}


std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count) {
  if (handle != 100) return 0;
  fake.readRequests.push_back(count);
  std::size_t n = std::min({count, fake.largestRead, fake.input.size() - fake.inputOffset});
  std::memcpy(buffer, fake.input.data() + fake.inputOffset, n);
  fake.inputOffset += n;
  return n;
}

std::size_t WriteHandle(Handle handle, std::string_view bytes) {
  if (handle != 101) return 0;
  ++fake.writes;
  if (!fake.outputSeekable) {
    fake.output.append(bytes);
    return bytes.size();
  }
  if (fake.output.size() < fake.outputPosition + bytes.size()) {
    fake.output.resize(fake.outputPosition + bytes.size());
  }
  fake.output.replace(fake.outputPosition, bytes.size(), bytes);
  fake.outputPosition += bytes.size();
  return bytes.size();
}

std::int64_t GetHandlePosition(Handle handle) {
  if (handle != 101 || !fake.outputSeekable) return -1;
  return static_cast<std::int64_t>(fake.outputPosition);
}

void SetHandlePosition(Handle handle, std::int64_t offset) {
  ++fake.positionCalls;
  if (handle == 101 && fake.outputSeekable) fake.outputPosition = static_cast<std::size_t>(offset);
}

void TruncateHandle(Handle handle) {
  ++fake.positionCalls;
  if (handle == 101 && fake.outputSeekable) fake.output.resize(fake.outputPosition);
}

void EndProcess(int status) { throw ProcessEnded{status}; }

}  // namespace platform
