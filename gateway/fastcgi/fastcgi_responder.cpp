// The FastCGI responder's event loop: the listener and every connection in
// one wait, the address check at the accept, the connection bound and the
// back-off, and SIGTERM. What happens on a connection is in
// fastcgi_connection.cpp.
#include "fastcgi_responder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi_loop.h"
#include "process_log.h"

namespace fastcgi {

std::string FormatAddress(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  if (bytes.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) text.push_back('.');
      text.append(std::to_string(static_cast<unsigned char>(bytes[i])));
    }
    return text;
  }
  if (bytes.size() != 16) return "a peer whose address cannot be told";
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<unsigned char>(bytes[2 * i]) << 8 | static_cast<unsigned char>(bytes[2 * i + 1]);
  }
  std::size_t runStart = 8, runLength = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength) runStart = i, runLength = j - i;
    i = j == i ? i + 1 : j;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == runStart) {
      text.append("::");
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text.push_back(':');
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = groups[i] >> shift & 15;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      text.push_back(kDigits[digit]);
    }
  }
  return text;
}

namespace {

bool IsFull(const Loop& loop) { return loop.connections.size() - loop.closed.size() >= loop.maxConnections; }

// A refused peer is named once a minute for each address, so one that
// keeps connecting cannot fill the log; past the most addresses kept, a new
// one goes unnamed until an older one's minute is over.
void LogRefusedPeer(Loop& loop, const std::string& address) {
  std::erase_if(loop.refusalsLogged, [&](const auto& logged) { return loop.now - logged.second >= kRefusalLogInterval; });
  for (const auto& logged : loop.refusalsLogged) {
    if (logged.first == address) return;
  }
  if (loop.refusalsLogged.size() >= kMostRefusalsLogged) return;
  loop.refusalsLogged.emplace_back(address, loop.now);
  gateway::WriteProcessLine("refused a connection from " + FormatAddress(address) +
                 ": not in FCGI_WEB_SERVER_ADDRS (each address named once a minute)");
}

// The addresses FCGI_WEB_SERVER_ADDRS names; a text that is no address
// names none, and says so on standard error.
std::vector<std::string> ReadServerAddresses(const std::string& list) {
  std::vector<std::string> addresses;
  for (const std::string& text : SplitServerAddresses(list)) {
    std::string address = platform::ReadIpAddress(text);
    if (address.empty()) {
      gateway::WriteProcessLine("FCGI_WEB_SERVER_ADDRS: \"" + text + "\" is no IP address, so no server matches it");
    } else {
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

// A peer on a unix socket is served; a TCP peer only when its address is
// known and listed.
bool IsPeerAllowed(const platform::PeerAddress& peer, const std::vector<std::string>& allowed) {
  if (peer.local) return true;
  return !peer.bytes.empty() && std::find(allowed.begin(), allowed.end(), peer.bytes) != allowed.end();
}

void WatchListener(Loop& loop, bool watch) {
  if (loop.listener == platform::kNoHandle || watch == loop.accepting) return;
  if (watch) platform::WatchListeningHandle(loop.set, loop.listener);
  else platform::ForgetHandle(loop.set, loop.listener);
  loop.accepting = watch;
}

// Takes one connection waiting on the listener. One a wake-up, each waking
// one process on the listener, so a burst spreads over the processes.
// False when none was waiting.
bool AcceptWaiting(Loop& loop) {
  platform::Accepted accepted = platform::AcceptWaitingConnection(loop.listener);
  if (accepted.connection == platform::kNoHandle) {
    if (accepted.shortOfResources) {
      // The connection waits in the listener's queue; try again shortly.
      WatchListener(loop, false);
      loop.backOffUntil = loop.now + kAcceptBackOff;
    }
    if (!accepted.failure.empty()) loop.failure = accepted.failure;
    return false;
  }
  if (loop.checked) {
    const platform::PeerAddress peer = platform::GetPeerAddress(accepted.connection);
    if (!IsPeerAllowed(peer, loop.allowed)) {
      platform::CloseHandle(accepted.connection);  // nothing read, nothing answered
      LogRefusedPeer(loop, peer.bytes);
      return true;
    }
  }
  AddConnection(loop, accepted.connection);
  // At the bound the listener is left to the other processes: watched
  // still, it would wake this one for connections it cannot take.
  if (IsFull(loop)) WatchListener(loop, false);
  return true;
}

// A termination request: the connections that wait in the listener's queue
// came before it and are taken, then no more. The connections idle between
// requests close now, once what has come on them is read (a request there
// is in hand); the others once they are idle. A request still coming
// (begun, or half a record in, or a connection taken that has sent nothing
// yet) has the grace to come whole; then it is dropped, while what is
// whole by then is answered, however long its output takes.
void Stop(Loop& loop) {
  loop.stopping = true;
  loop.graceEnd = loop.now + kStopGrace;
  if (loop.listener != platform::kNoHandle && loop.failure.empty()) {
    while (!IsFull(loop) && loop.backOffUntil == 0 && AcceptWaiting(loop)) {
    }
    // Stopping already, a listener that fails now changes nothing.
    loop.failure.clear();
  }
  WatchListener(loop, false);
  for (const std::unique_ptr<Connection>& c : loop.connections) {
    if (c->phase != Phase::kOpen) continue;
    // What has already come is in hand too.
    ReadConnection(loop, *c);
    if (c->phase != Phase::kOpen) continue;
    const bool idleKept = c->requests.empty() && c->pending.empty() && c->begun > 0;
    // Every answer is out: closed now, it is not reset, as nothing waits unread.
    if (idleKept && c->Unsent() == 0) CloseNow(loop, *c);
    else CloseIfDone(loop, *c);
  }
}

void HandleEvent(Loop& loop, const platform::HandleEvent& event) {
  if (event.handle == loop.listener) {
    if (loop.accepting) AcceptWaiting(loop);
    return;
  }
  const auto index = static_cast<std::size_t>(event.handle);
  Connection* c = index < loop.byHandle.size() ? loop.byHandle[index] : nullptr;
  if (c == nullptr) return;
  if (event.output) Flush(loop, *c);
  if (event.input) ReadConnection(loop, *c);
}

int RunLoop(Loop& loop) {
  constexpr std::size_t kBatch = 256;
  platform::HandleEvent events[kBatch];
  loop.now = platform::GetMonotonicTime();
  for (;;) {
    // A listener that failed stops the loop as a termination request does,
    // with the failure's status.
    if (!loop.stopping && (platform::TerminationRequested() || !loop.failure.empty())) Stop(loop);
    RunWhatIsReady(loop);
    ForgetClosed(loop);
    CheckLoop(loop);
    if (loop.connections.empty() && (loop.stopping || loop.listener == platform::kNoHandle)) {
      if (loop.failure.empty()) return 0;
      gateway::WriteProcessLine(loop.failure);
      return 1;
    }
    if (loop.backOffUntil > 0 && loop.now >= loop.backOffUntil) loop.backOffUntil = 0;
    if (!loop.stopping && loop.backOffUntil == 0 && !IsFull(loop)) {
      WatchListener(loop, true);
    }
    const std::size_t n = platform::WaitForEvents(loop.set, events, kBatch, WaitUntilNearestDeadline(loop));
    loop.now = platform::GetMonotonicTime();
    CloseExpired(loop);
    for (std::size_t i = 0; i < n; ++i) HandleEvent(loop, events[i]);
  }
}

// Where bodies past memory are held: the administrator's choice, else the
// usual place for temporary files.
std::string ReadBodyDirectory() {
  for (const char* name : {"ENVPAGE_FASTCGI_BODY_DIR", "TMPDIR"}) {
    std::string directory = platform::GetVariable(name).value_or("");
    if (!directory.empty()) return directory;
  }
  return platform::GetTemporaryFolder();
}

}  // namespace

void ServeConnection(platform::Handle handle, RunRequestFn run) {
  Loop loop;
  loop.run = run;
  loop.set = platform::OpenHandleSet();
  loop.bodyDirectory = ReadBodyDirectory();
  loop.lingers = platform::ResetsOnUnreadClose(handle);
  loop.now = platform::GetMonotonicTime();
  AddConnection(loop, handle);
  RunLoop(loop);
  if (loop.set != platform::kNoHandle) platform::CloseHandle(loop.set);
}

std::vector<std::string> SplitServerAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  while (!text.empty()) {
    const std::size_t comma = std::min(text.find(','), text.size());
    std::string_view address = text.substr(0, comma);
    text.remove_prefix(comma == text.size() ? comma : comma + 1);
    while (!address.empty() && (address.front() == ' ' || address.front() == '\t')) address.remove_prefix(1);
    while (!address.empty() && (address.back() == ' ' || address.back() == '\t')) address.remove_suffix(1);
    if (!address.empty()) addresses.emplace_back(address);
  }
  return addresses;
}

int RunResponder(platform::Handle listener, RunRequestFn run) {
  platform::NoteTerminationRequests();
  Loop loop;
  loop.run = run;
  loop.listener = listener;
  // Raised to the hard limit, the descriptors say how many connections fit,
  // each with room for a body's file.
  const std::int64_t handles = platform::RaiseHandleLimit();
  if (handles > 0) {
    const std::int64_t fit = (handles - kReservedHandles) / 2;
    loop.maxConnections = static_cast<std::size_t>(std::clamp<std::int64_t>(fit, 1, kMostConnections));
  }
  loop.bodyDirectory = ReadBodyDirectory();
  // Every connection of a listener is of its kind.
  loop.lingers = platform::ResetsOnUnreadClose(listener);
  platform::ReturnLargeBlocksWhenFreed();
  const std::optional<std::string> addresses = platform::GetVariable("FCGI_WEB_SERVER_ADDRS");
  loop.checked = addresses.has_value();
  if (loop.checked) loop.allowed = ReadServerAddresses(*addresses);
  loop.set = platform::OpenHandleSet();
  if (loop.set == platform::kNoHandle) {
    gateway::WriteProcessLine("no handle set for the event loop could be made");
    return 1;
  }
  // Shared with the other processes on the listener: an accept must not
  // wait for a connection one of them took.
  platform::MakeNonBlocking(listener);
  const int status = RunLoop(loop);
  platform::CloseHandle(loop.set);
  return status;
}

}  // namespace fastcgi
