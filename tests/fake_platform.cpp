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
  if (FakeConnection* connection = FindFakeConnection(handle)) return ReadFakeConnection(*connection, buffer, count);
  if (handle != 100) return 0;
  fake.readRequests.push_back(count);
  std::size_t n = std::min({count, fake.largestRead, fake.input.size() - fake.inputOffset});
  std::memcpy(buffer, fake.input.data() + fake.inputOffset, n);
  fake.inputOffset += n;
  return n;
}

std::size_t WriteHandle(Handle handle, std::string_view bytes) {
  if (FakeConnection* connection = FindFakeConnection(handle)) {
    WriteFakeConnection(*connection, bytes);
    return bytes.size();
  }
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

// --- The fake network.

FakeNetwork network;

void ResetNetwork() { network = FakeNetwork{}; }

FakeConnection* FindFakeConnection(std::intptr_t handle) {
  if (handle < kFirstFakeConnection) return nullptr;
  const auto index = static_cast<std::size_t>(handle - kFirstFakeConnection);
  return index < network.accepted ? &network.connections[index] : nullptr;
}

std::size_t ReadFakeConnection(FakeConnection& connection, char* buffer, std::size_t count) {
  if (connection.closes > 0) {
    ++connection.usesAfterClose;
    return 0;
  }
  while (connection.piece < connection.pieces.size() &&
         connection.pieceOffset == connection.pieces[connection.piece].size()) {
    ++connection.piece;
    connection.pieceOffset = 0;
  }
  if (connection.piece == connection.pieces.size()) {
    ++connection.readsAtEnd;
    return 0;
  }
  const std::string& piece = connection.pieces[connection.piece];
  const std::size_t n = std::min(count, piece.size() - connection.pieceOffset);
  std::memcpy(buffer, piece.data() + connection.pieceOffset, n);
  connection.pieceOffset += n;
  connection.bytesRead += n;
  return n;
}

void WriteFakeConnection(FakeConnection& connection, std::string_view bytes) {
  if (connection.closes > 0) {
    ++connection.usesAfterClose;
    return;
  }
  connection.output.append(bytes);
}

namespace platform {

bool IsListeningSocket(Handle handle) { return handle == kFakeListener; }

Handle AcceptConnection(Handle listener) {
  if (listener != kFakeListener || network.terminationRequested) return kNoHandle;
  if (network.accepted == network.connections.size()) return kNoHandle;  // as if the listener closed
  return kFirstFakeConnection + static_cast<Handle>(network.accepted++);
}

std::string GetPeerAddress(Handle connection) {
  FakeConnection* fakeConnection = FindFakeConnection(connection);
  return fakeConnection ? fakeConnection->peerAddress : std::string();
}

void CloseHandle(Handle handle) {
  if (FakeConnection* connection = FindFakeConnection(handle)) ++connection->closes;
}

void NoteTerminationRequests() { network.terminationNoted = true; }

bool TerminationRequested() { return network.terminationRequested; }

bool WaitForInput(Handle) {
  if (network.waits++ == network.terminateAtWait) network.terminationRequested = true;
  return !network.terminationRequested;
}

}  // namespace platform
