// The fake platform's definitions of the seam.
#include "fake_platform.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "serving.h"
#include "process_log.h"

using namespace gateway;

using namespace std::string_literals;

FakePlatform fake;

void ResetGateway() {
  ReleaseRequest();
  fake = FakePlatform{};
  programName = "envpage";
}

int RunMain(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  try {
    Main(static_cast<int>(arguments.size()), argv.data());
  } catch (const ProcessEnded& ended) {
    return ended.status;
  }
  return -1;  // not reached: Main always ends the process
}

namespace platform {

void PrepareProcess() {}

Handle GetStandardHandle(int which) {
  if (which == kStandardInput) return 100;
  return which == kStandardOutput ? 101 : 102;
}

std::optional<std::string> GetVariable(const char* name) {
  std::string prefix = std::string(name) + "=";
  for (const std::string& entry : fake.environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::string GetProgramName(const char* startedAs) {
  const std::string path = startedAs != nullptr && *startedAs != '\0' ? startedAs : fake.executableName;
  return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
}

bool IsTerminal(Handle handle) {
  return (handle == 100 && fake.inputTerminal) || (handle == 101 && fake.outputTerminal);
}

std::optional<std::string_view> GetEnvironmentEntry(std::size_t n) {
  if (n == 0 || n > fake.environment.size()) return std::nullopt;
  return std::string_view(fake.environment[n - 1]);
}

namespace {

// The index of a fake unlinked file's handle; SIZE_MAX for any other.
std::size_t FakeFile(Handle handle) {
  if (handle < kFirstFakeFile) return SIZE_MAX;
  const auto index = static_cast<std::size_t>(handle - kFirstFakeFile);
  return index < network.files.size() ? index : SIZE_MAX;
}

}  // namespace

std::size_t ReadHandle(Handle handle, char* buffer, std::size_t count) {
  if (const std::size_t file = FakeFile(handle); file != SIZE_MAX) {
    const std::string& bytes = network.files[file];
    std::size_t& at = network.filePositions[file];
    const std::size_t n = std::min(count, bytes.size() - std::min(at, bytes.size()));
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return n;
  }
  if (FakeConnection* connection = FindFakeConnection(handle)) return ReadFakeConnection(*connection, buffer, count);
  if (handle != 100) return 0;
  fake.readRequests.push_back(count);
  std::size_t n = std::min({count, fake.largestRead, fake.input.size() - fake.inputOffset});
  std::memcpy(buffer, fake.input.data() + fake.inputOffset, n);
  fake.inputOffset += n;
  return n;
}

std::size_t WriteHandle(Handle handle, std::string_view bytes) {
  if (const std::size_t file = FakeFile(handle); file != SIZE_MAX) {
    std::string& content = network.files[file];
    std::size_t& at = network.filePositions[file];
    if (content.size() < at + bytes.size()) content.resize(at + bytes.size());
    content.replace(at, bytes.size(), bytes);
    at += bytes.size();
    return bytes.size();
  }
  if (FakeConnection* connection = FindFakeConnection(handle)) {
    WriteFakeConnection(*connection, bytes);
    return bytes.size();
  }
  if (handle == 102) {
    fake.errorOutput.append(bytes);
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
  if (const std::size_t file = FakeFile(handle); file != SIZE_MAX) {
    network.filePositions[file] = static_cast<std::size_t>(offset);
    return;
  }
  ++fake.positionCalls;
  if (handle == 101 && fake.outputSeekable) fake.outputPosition = static_cast<std::size_t>(offset);
}

void TruncateHandle(Handle handle) {
  ++fake.positionCalls;
  if (handle == 101 && fake.outputSeekable) fake.output.resize(fake.outputPosition);
}

void EndProcess(int status) { throw ProcessEnded{status}; }

bool IsDiscardedHandle(Handle handle) { return handle == 102 && fake.errorDiscarded; }

namespace {

// The log takes logRoom writes, then none.
bool TakeLogLine() {
  if (fake.logRoom == 0) return false;
  if (fake.logRoom != SIZE_MAX) --fake.logRoom;
  return true;
}

}  // namespace

bool WriteLinesWithoutWaiting(Handle handle, std::string_view lines) {
  if (handle != 102 || !TakeLogLine()) return false;
  fake.errorOutput.append(lines);
  return true;
}

bool WriteSystemLog(std::string_view, std::string_view line) {
  if (!TakeLogLine()) return false;
  fake.systemLog.emplace_back(line);
  return true;
}

void EndOnTermination() {}

std::int64_t GetMonotonicTime() { return network.now; }

std::int64_t RaiseHandleLimit() { return network.handleLimit; }

std::string GetTemporaryFolder() { return "/var/tmp"; }

Handle OpenUnlinkedFile(const std::string& directory) {
  network.fileDirectory = directory;
  ++network.fileOpens;
  if (network.filesFail) return kNoHandle;
  network.files.emplace_back();
  network.filePositions.push_back(0);
  network.filesClosed.push_back(false);
  return kFirstFakeFile + static_cast<Handle>(network.files.size() - 1);
}

void ReturnFreedMemory() {}

void KeepFreedMemory() {}

void ReturnLargeBlocksWhenFreed() {}

void PrepareLargeBuffer(void*, std::size_t) {}

}  // namespace platform

// --- The fake network.

FakeNetwork network;

void ResetNetwork() { network = FakeNetwork{}; }

FakeConnection* FindFakeConnection(std::intptr_t handle) {
  if (handle < kFirstFakeConnection) return nullptr;
  const auto index = static_cast<std::size_t>(handle - kFirstFakeConnection);
  return index < network.accepted ? &network.connections[index] : nullptr;
}

namespace {

// The pieces of a timed connection that have arrived by now.
std::size_t ArrivedByNow(const FakeConnection& connection) {
  std::size_t n = 0;
  while (n < connection.arrivalTimes.size() && connection.arrivalTimes[n] <= network.now) ++n;
  return n;
}

}  // namespace

std::size_t ReadFakeConnection(FakeConnection& connection, char* buffer, std::size_t count) {
  if (network.timed) connection.arrived = ArrivedByNow(connection);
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
    if (network.timed && (connection.endAt < 0 || network.now < connection.endAt)) return platform::kWouldWait;
    ++connection.readsAtEnd;
    return 0;
  }
  if (connection.piece >= connection.arrived) return platform::kWouldWait;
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

bool IsListener(Handle handle) { return handle == kFakeListener; }

Accepted AcceptWaitingConnection(Handle listener) {
  Accepted accepted;
  if (listener != kFakeListener) return accepted;
  network.acceptTimes.push_back(network.now);
  if (network.shortOfResourcesFor > 0) {
    --network.shortOfResourcesFor;
    accepted.shortOfResources = true;
    return accepted;
  }
  if (network.accepted < network.connections.size() && network.timed &&
      network.connections[network.accepted].connectAt > network.now) {
    return accepted;
  }
  if (network.accepted == network.connections.size()) {
    // Once every connection it handed out is closed, the listener fails.
    if (std::all_of(network.connections.begin(), network.connections.end(),
                    [](const FakeConnection& c) { return c.closes > 0; })) {
      accepted.failure = network.listenerFailure;
    }
    return accepted;
  }
  accepted.connection = kFirstFakeConnection + static_cast<Handle>(network.accepted++);
  return accepted;
}

void MakeNonBlocking(Handle) {}

PeerAddress GetPeerAddress(Handle connection) {
  FakeConnection* fakeConnection = FindFakeConnection(connection);
  PeerAddress peer;
  if (fakeConnection == nullptr) return peer;
  peer.local = fakeConnection->peerAddress == "unix";
  if (!peer.local) peer.bytes = ReadIpAddress(fakeConnection->peerAddress);
  return peer;
}

// The address texts the tests use, with the bytes the real reader gives
// them; any other text is no address.
std::string ReadIpAddress(const std::string& text) {
  const std::string loopback6 = std::string(15, '\0') + '\x01';
  const std::pair<const char*, std::string> known[] = {
      {"127.0.0.1", "\x7f\0\0\x01"s},        {"::ffff:127.0.0.1", "\x7f\0\0\x01"s},
      {"127.0.0.10", "\x7f\0\0\x0a"s},       {"192.0.2.1", "\xc0\0\x02\x01"s},
      {"198.51.100.7", "\xc6\x33\x64\x07"s}, {"::1", loopback6},
      {"::0001", loopback6},
  };
  for (const auto& [name, bytes] : known) {
    if (text == name) return bytes;
  }
  return {};
}

bool ResetsOnUnreadClose(Handle) { return network.resetsOnUnreadClose; }

void ShutdownSending(Handle connection) {
  if (FakeConnection* fakeConnection = FindFakeConnection(connection)) {
    ++fakeConnection->shutdowns;
    fakeConnection->shutdownAt = network.now;
    fakeConnection->readAtShutdown = fakeConnection->bytesRead;
    fakeConnection->outputAtShutdown = fakeConnection->output.size();
  }
}

void CloseHandle(Handle handle) {
  if (const std::size_t file = FakeFile(handle); file != SIZE_MAX) network.filesClosed[file] = true;
  if (FakeConnection* connection = FindFakeConnection(handle)) {
    ++connection->closes;
    connection->closedAt = network.now;
  }
}

void NoteTerminationRequests() { network.terminationNoted = true; }

bool TerminationRequested() { return network.terminationRequested; }

}  // namespace platform

namespace platform {

Handle OpenHandleSet() { return kFakeHandleSet; }

void WatchHandle(Handle, Handle handle, bool input, bool output) {
  for (FakeWatch& w : network.watched) {
    if (w.handle == handle) {
      w = {handle, input, output};
      return;
    }
  }
  network.watched.push_back({handle, input, output});
}

void WatchListeningHandle(Handle set, Handle listener) { WatchHandle(set, listener, true, false); }

void ForgetHandle(Handle, Handle handle) {
  std::erase_if(network.watched, [&](const FakeWatch& w) { return w.handle == handle; });
}

// Every connection watched is ready for what it is watched for: its input
// is all there, or at its end, and it takes output at once. The listener is
// ready while watched, so it hands out its connections, then its failure.
namespace {

bool ListenerHasNews() {
  if (network.shortOfResourcesFor > 0) return true;
  if (network.accepted < network.connections.size()) {
    return !network.timed || network.connections[network.accepted].connectAt <= network.now;
  }
  return std::all_of(network.connections.begin(), network.connections.end(),
                     [](const FakeConnection& c) { return c.closes > 0; });
}

bool TakesOutput(const FakeConnection* connection) {
  return connection == nullptr || !network.timed || network.now >= connection->takesOutputFrom;
}

std::size_t ReadyEvents(HandleEvent* events, std::size_t capacity) {
  std::size_t n = 0;
  for (const FakeWatch& w : network.watched) {
    if (n == capacity) break;
    FakeConnection* connection = FindFakeConnection(w.handle);
    if (connection != nullptr && network.timed) connection->arrived = ArrivedByNow(*connection);
    bool input = w.input && (connection == nullptr || connection->HasInput(network.timed, network.now));
    // Timed, the listener is ready while it has something to hand out.
    if (w.handle == kFakeListener && network.timed) input = w.input && ListenerHasNews();
    const bool output = w.output && TakesOutput(connection);
    if (input || output) events[n++] = {w.handle, input, output};
  }
  return n;
}

// Timed, with nothing ready: the clock moves to what happens next.
void MoveClockOn(int milliseconds) {
  std::int64_t next = -1;
  const auto consider = [&next](std::int64_t at) {
    if (at > network.now && (next < 0 || at < next)) next = at;
  };
  for (const FakeWatch& w : network.watched) {
    if (w.handle == kFakeListener && w.input && network.accepted < network.connections.size()) {
      consider(network.connections[network.accepted].connectAt);
    }
    const FakeConnection* connection = FindFakeConnection(w.handle);
    if (connection == nullptr) continue;
    if (w.input) {
      for (std::int64_t at : connection->arrivalTimes) consider(at);
      consider(connection->endAt);
    }
    if (w.output) consider(connection->takesOutputFrom);
  }
  consider(network.terminateAt);
  if (milliseconds >= 0) consider(network.now + std::max(milliseconds, 1));
  if (milliseconds == 0) next = network.now;
  if (next < 0) {
    network.waitedForever = true;
    network.terminationRequested = true;
    return;
  }
  network.now = next;
  if (network.terminateAt >= 0 && network.now >= network.terminateAt) network.terminationRequested = true;
}

}  // namespace

std::size_t WaitForEvents(Handle, HandleEvent* events, std::size_t capacity, int milliseconds) {
  network.waitLimits.push_back(milliseconds);
  if (network.waits++ == network.terminateAtWait) network.terminationRequested = true;
  // A termination request held back while the process worked arrives here.
  if (network.terminationRequested && !network.terminationDelivered) {
    network.terminationDelivered = true;
    return 0;
  }
  if (!network.timed) {
    // One more piece arrives on each connection with every wait.
    for (std::size_t i = 0; i < network.accepted; ++i) ++network.connections[i].arrived;
    return ReadyEvents(events, capacity);
  }
  const std::size_t n = ReadyEvents(events, capacity);
  if (n > 0) return n;
  MoveClockOn(milliseconds);
  if (network.terminationRequested && !network.terminationDelivered) {
    network.terminationDelivered = true;
    return 0;
  }
  return ReadyEvents(events, capacity);
}

std::size_t ReadAvailable(Handle handle, char* buffer, std::size_t count) {
  FakeConnection* connection = FindFakeConnection(handle);
  return connection ? ReadFakeConnection(*connection, buffer, count) : 0;
}

std::size_t WriteAvailable(Handle handle, std::string_view bytes) {
  FakeConnection* connection = FindFakeConnection(handle);
  if (connection == nullptr) return kBrokenHandle;
  const std::size_t n = TakesOutput(connection) ? std::min(bytes.size(), connection->largestWrite) : 0;
  WriteFakeConnection(*connection, bytes.substr(0, n));
  ++connection->writes;
  return n;
}

}  // namespace platform
