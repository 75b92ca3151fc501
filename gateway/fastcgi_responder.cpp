// The FastCGI responder's event loop: the listener and every connection in
// one wait, each connection a record of what has come in, what waits to go
// out and the requests open on it. Handlers act only on bytes already in
// and never wait, except the run of a request whose body passed its bound,
// which takes the rest of that body as it comes.
#include "fastcgi_responder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "fastcgi_protocol.h"

namespace fastcgi {

namespace {

using Clock = std::chrono::steady_clock;

// The bounds, as docs/fastcgi.md gives them.
constexpr std::size_t kLargestParams = std::size_t{1} << 20;     // one request's PARAMS stream
constexpr std::size_t kLargestEarlyBody = std::size_t{1} << 20;  // body bytes before the params end
constexpr std::size_t kHeldBodyBound = std::size_t{1} << 20;     // a body held while its request waits
constexpr std::size_t kHeldBound = std::size_t{64} << 20;        // params and bodies held by the process
// A connection with this much output not taken is not read, so a peer that
// keeps asking without reading cannot grow it further.
constexpr std::size_t kQueuedOutputBound = std::size_t{8} << 20;
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMaxRequests = 1024;  // requests in hand, over every connection
constexpr std::chrono::seconds kReadTimeout{60};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::size_t kLingerBytes = std::size_t{256} << 20;
constexpr std::chrono::seconds kLingerTime{5};
constexpr std::chrono::milliseconds kAcceptBackOff{100};

constexpr std::size_t kLargestRecord = kHeaderLength + kLargestContent + 255;
// One read takes up to two of the largest records.
constexpr std::size_t kReadRoom = 2 * kLargestRecord;
// Output strings larger than this are given back once sent.
constexpr std::size_t kKeptOutputRoom = 64 * 1024;

struct ServerValue {
  std::string_view name;
  std::string_view value;
};

constexpr ServerValue kServerValues[] = {
    {"FCGI_MAX_CONNS", "1024"},
    {"FCGI_MAX_REQS", "1024"},
    {"FCGI_MPXS_CONNS", "1"},
};

struct Request {
  std::uint16_t id = 0;
  bool keepConnection = false;
  std::string params;  // the PARAMS stream until it ends
  std::size_t paramsHeld = 0;  // its size, counted in the loop's held bytes until the run
  bool paramsEnded = false;
  std::vector<std::string> entries;  // the params as NAME=value, once they have ended
  std::string body;  // STDIN content not yet handed to the run, from bodyTaken
  std::size_t bodyTaken = 0;
  bool bodyEnded = false;
  bool aborted = false;
  bool queued = false;   // waiting in the loop's queue to run
  bool running = false;
};

// What a closing connection reads, and drops, before it is closed.
enum class Drain {
  kWhatIsThere,  // what has already arrived: nothing more is expected
  kToBodyEnd,    // up to the end of the last request's FCGI_STDIN, or the peer's close
  kToPeerClose,  // after a malformed record: up to the peer's close
};

enum class Phase { kOpen, kClosing, kClosed };

struct Connection {
  platform::Handle handle = platform::kNoHandle;
  Phase phase = Phase::kOpen;
  std::string pending;  // the start of a record not yet whole
  std::string output;   // queued, from outputSent on
  std::size_t outputSent = 0;
  std::vector<std::unique_ptr<Request>> requests;  // open, in the order they began
  bool lastRequestBegun = false;  // one without KEEP_CONN: none after it, close once done
  bool inputBroken = false;  // a malformed record: no more records are read
  bool peerEnded = false;    // the peer closed its sending side
  bool peerGone = false;     // a write failed: nothing more can be sent
  Clock::time_point lastProgress;  // the last byte in or out
  // Closing: the drain, whether the sending side is shut, and its bounds.
  Drain drain = Drain::kWhatIsThere;
  std::uint16_t drainId = 0;
  bool drainDone = false;
  bool shutDown = false;
  Clock::time_point lingerDeadline;
  std::size_t lingerBytesLeft = kLingerBytes;
  bool watchedInput = false;
  bool watchedOutput = false;

  std::size_t Unsent() const { return output.size() - outputSent; }
};

struct Loop {
  RunRequestFn run = nullptr;
  platform::Handle set = platform::kNoHandle;
  platform::Handle listener = platform::kNoHandle;
  bool checked = false;  // FCGI_WEB_SERVER_ADDRS is set
  std::vector<std::string> allowed;
  bool accepting = false;  // the listener is watched
  Clock::time_point backOffUntil;
  bool stopping = false;   // SIGTERM came
  std::string failure;     // the listener failed: why
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<Connection*> byHandle;  // indexed by handle
  std::deque<std::pair<Connection*, Request*>> runnable;
  std::size_t held = 0;  // params and body bytes held, over every request
  std::size_t openRequests = 0;
  Clock::time_point lastSweep;
  std::unique_ptr<char[]> readBuffer{new char[kReadRoom]};  // left unset: only bytes read are looked at
};

// True when the environment holds the variable, also with an empty value.
bool HasVariable(std::string_view name) {
  for (std::size_t n = 1;; ++n) {
    const std::optional<std::string_view> entry = platform::GetEnvironmentEntry(n);
    if (!entry) return false;
    if (entry->size() > name.size() && (*entry)[name.size()] == '=' && entry->substr(0, name.size()) == name) {
      return true;
    }
  }
}

void WriteErrorLine(const std::string& text) {
  (void)platform::WriteHandle(platform::GetStandardHandle(platform::kStandardError), "envpage: " + text + "\n");
}

// The addresses FCGI_WEB_SERVER_ADDRS names; a text that is no address
// names none, and says so on standard error.
std::vector<std::string> ReadServerAddresses(const std::string& list) {
  std::vector<std::string> addresses;
  for (const std::string& text : SplitServerAddresses(list)) {
    std::string address = platform::ReadIpAddress(text);
    if (address.empty()) {
      WriteErrorLine("FCGI_WEB_SERVER_ADDRS: \"" + text + "\" is no IP address, so no server matches it");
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


}  // namespace

struct Exchange {
  Loop* loop;
  Connection* connection;
  Request* request;
  std::string tail;      // response bytes short of a whole record: they go with END_REQUEST
  std::string errorLog;  // FCGI_STDERR bytes, sent before END_REQUEST
};

namespace {

void Watch(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed) return;
  const bool input = !c.peerEnded && c.Unsent() < kQueuedOutputBound &&
                     !(c.phase == Phase::kClosing && c.drainDone);
  const bool output = c.Unsent() > 0 && !c.peerGone;
  if (input == c.watchedInput && output == c.watchedOutput) return;
  platform::WatchHandle(loop.set, c.handle, input, output);
  c.watchedInput = input;
  c.watchedOutput = output;
}

void CloseNow(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed) return;
  platform::ForgetHandle(loop.set, c.handle);
  platform::CloseHandle(c.handle);
  // The handle's number may come back with the next accept.
  loop.byHandle[static_cast<std::size_t>(c.handle)] = nullptr;
  c.phase = Phase::kClosed;
  for (const std::unique_ptr<Request>& r : c.requests) {
    loop.held -= r->paramsHeld + (r->body.size() - r->bodyTaken);
    --loop.openRequests;
  }
  c.requests.clear();
  std::erase_if(loop.runnable, [&](const auto& entry) { return entry.first == &c; });
  std::string().swap(c.output);
  std::string().swap(c.pending);
}

// Closes a closing connection once its output is out and its drain is over.
void CloseWhenDrained(Loop& loop, Connection& c) {
  if (c.phase != Phase::kClosing || (c.Unsent() > 0 && !c.peerGone)) return;
  if (!c.shutDown) {
    // Shut only once the answer is out: the peer then reads it to its end
    // while what it still sends is read here and dropped.
    platform::ShutdownSending(c.handle);
    c.shutDown = true;
    c.lingerDeadline = Clock::now() + (c.drain == Drain::kWhatIsThere ? Clock::duration::zero() : kLingerTime);
    if (c.peerEnded || c.peerGone) c.drainDone = true;
  }
  if (c.drain == Drain::kWhatIsThere && !c.drainDone) {
    // Only what has already come: read it now, then close.
    for (;;) {
      const std::size_t n = platform::ReadAvailable(c.handle, loop.readBuffer.get(), kReadRoom);
      if (n == 0 || n == platform::kWouldWait || n > c.lingerBytesLeft) break;
      c.lingerBytesLeft -= n;
    }
    c.drainDone = true;
  }
  if (c.drainDone || c.lingerBytesLeft == 0 || Clock::now() >= c.lingerDeadline) CloseNow(loop, c);
}

void StartClosing(Loop& loop, Connection& c, Drain drain, std::uint16_t id) {
  if (c.phase != Phase::kOpen) return;
  c.phase = Phase::kClosing;
  c.drain = drain;
  c.drainId = id;
  c.lastProgress = Clock::now();
  CloseWhenDrained(loop, c);
  Watch(loop, c);
}

// Closes a connection that began its last request once no request is open.
void CloseIfDone(Loop& loop, Connection& c, Drain drain, std::uint16_t id) {
  if (c.phase == Phase::kOpen && c.requests.empty() && (c.lastRequestBegun || c.inputBroken || c.peerEnded)) {
    StartClosing(loop, c, c.inputBroken ? Drain::kToPeerClose : drain, id);
  }
}

// Queues bytes for the peer, writing what it takes at once.
void Queue(Loop& loop, Connection& c, std::string_view bytes) {
  if (c.peerGone || c.phase == Phase::kClosed || bytes.empty()) return;
  if (c.Unsent() == 0) {
    const std::size_t n = platform::WriteAvailable(c.handle, bytes);
    if (n == platform::kBrokenHandle) {
      c.peerGone = true;
      std::string().swap(c.output);
      c.outputSent = 0;
      return;
    }
    if (n > 0) c.lastProgress = Clock::now();
    bytes.remove_prefix(n);
    c.output.clear();
    c.outputSent = 0;
  }
  c.output.append(bytes);
  Watch(loop, c);
}

void Flush(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed) return;
  if (c.Unsent() > 0 && !c.peerGone) {
    const std::size_t n = platform::WriteAvailable(c.handle, std::string_view(c.output).substr(c.outputSent));
    if (n == platform::kBrokenHandle) {
      c.peerGone = true;
    } else if (n > 0) {
      c.outputSent += n;
      c.lastProgress = Clock::now();
    }
  }
  if (c.Unsent() == 0 || c.peerGone) {
    if (c.output.capacity() > kKeptOutputRoom) std::string().swap(c.output);
    c.output.clear();
    c.outputSent = 0;
  }
  CloseWhenDrained(loop, c);
  Watch(loop, c);
}

void SendRecord(Loop& loop, Connection& c, std::uint8_t type, std::uint16_t id, std::string_view content) {
  std::string out;
  AppendRecord(out, type, id, content);
  Queue(loop, c, out);
}

void SendEndRequest(Loop& loop, Connection& c, std::uint16_t id, std::int32_t appStatus, std::uint8_t protocolStatus) {
  SendRecord(loop, c, kEndRequest, id, EncodeEndRequestBody(appStatus, protocolStatus));
}

// The newest request of that id; nullptr when there is none.
Request* FindRequest(Connection& c, std::uint16_t id) {
  for (auto r = c.requests.rbegin(); r != c.requests.rend(); ++r) {
    if ((*r)->id == id) return r->get();
  }
  return nullptr;
}

// Drops an open request (not the one running) and closes the connection if
// it was its last.
void RemoveRequest(Loop& loop, Connection& c, Request& r) {
  const std::uint16_t id = r.id;
  const bool bodyEnded = r.bodyEnded;
  loop.held -= r.paramsHeld + (r.body.size() - r.bodyTaken);
  --loop.openRequests;
  std::erase_if(loop.runnable, [&](const auto& entry) { return entry.second == &r; });
  std::erase_if(c.requests, [&](const std::unique_ptr<Request>& open) { return open.get() == &r; });
  CloseIfDone(loop, c, bodyEnded ? Drain::kWhatIsThere : Drain::kToBodyEnd, id);
}

// A malformed record: nothing more is read. Requests already whole are
// still answered; the others, and the body of the one running, end here.
void BreakInput(Loop& loop, Connection& c) {
  c.inputBroken = true;
  c.pending.clear();
  std::vector<Request*> dropped;
  for (const std::unique_ptr<Request>& r : c.requests) {
    if (r->running) r->aborted = true;
    else if (!r->queued) dropped.push_back(r.get());
  }
  for (Request* r : dropped) RemoveRequest(loop, c, *r);
  CloseIfDone(loop, c, Drain::kToPeerClose, 0);
  if (c.phase == Phase::kClosing) c.drain = Drain::kToPeerClose;
}

// True once the connection's last request, and every other, is wholly in:
// what comes after takes part in nothing and is read only to be dropped.
bool TakesNoMoreRecords(const Connection& c) {
  return c.lastRequestBegun && std::all_of(c.requests.begin(), c.requests.end(), [](const auto& r) {
           return r->paramsEnded && r->bodyEnded;
         });
}

void QueueIfRunnable(Loop& loop, Connection& c, Request& r) {
  if (r.queued || r.running || !r.paramsEnded) return;
  if (r.bodyEnded || r.body.size() - r.bodyTaken >= kHeldBodyBound || loop.held > kHeldBound) {
    r.queued = true;
    loop.runnable.emplace_back(&c, &r);
  }
}

void Overload(Loop& loop, Connection& c, Request& r) {
  SendEndRequest(loop, c, r.id, 0, kOverloaded);
  RemoveRequest(loop, c, r);
}

void AnswerManagementRecord(Loop& loop, Connection& c, std::uint8_t type, std::string_view content) {
  if (type != kGetValues) {
    SendRecord(loop, c, kUnknownType, kManagementId, EncodeUnknownTypeBody(type));
    return;
  }
  std::optional<std::vector<NameValue>> asked = DecodeNameValuePairs(content);
  if (!asked) {
    BreakInput(loop, c);
    return;
  }
  // Each value once at most, so the answer stays far below one record.
  bool given[std::size(kServerValues)] = {};
  std::string result;
  for (const NameValue& pair : *asked) {
    for (std::size_t i = 0; i < std::size(kServerValues); ++i) {
      if (!given[i] && pair.name == kServerValues[i].name) {
        given[i] = true;
        AppendNameValue(result, kServerValues[i].name, kServerValues[i].value);
      }
    }
  }
  SendRecord(loop, c, kGetValuesResult, kManagementId, result);
}

void BeginRequest(Loop& loop, Connection& c, std::uint16_t id, std::string_view content) {
  std::optional<BeginRequestBody> begin = DecodeBeginRequestBody(content);
  if (!begin) {
    BreakInput(loop, c);
    return;
  }
  if (c.lastRequestBegun) return;  // the server said it would send no more here
  const bool keep = (begin->flags & kKeepConnection) != 0;
  if (!keep) c.lastRequestBegun = true;
  std::uint8_t refusal = kRequestComplete;
  if (begin->role != kResponder) refusal = kUnknownRole;
  else if (loop.openRequests >= kMaxRequests) refusal = kOverloaded;
  if (refusal != kRequestComplete) {
    SendEndRequest(loop, c, id, 0, refusal);
    CloseIfDone(loop, c, Drain::kToBodyEnd, id);
    return;
  }
  auto request = std::make_unique<Request>();
  request->id = id;
  request->keepConnection = keep;
  c.requests.push_back(std::move(request));
  ++loop.openRequests;
}

void HandleRecord(Loop& loop, Connection& c, std::uint8_t type, std::uint16_t id, std::string_view content) {
  if (c.phase == Phase::kClosing) {
    if (c.drain == Drain::kToBodyEnd && id == c.drainId && type == kStdin && content.empty()) c.drainDone = true;
    return;
  }
  if (TakesNoMoreRecords(c)) return;
  if (id == kManagementId) {
    AnswerManagementRecord(loop, c, type, content);
    return;
  }
  Request* r = FindRequest(c, id);
  // A request wholly in takes nothing more and runs as it is, also when an
  // abort comes for it after; the server may begin the next under its id.
  if (r != nullptr && r->paramsEnded && r->bodyEnded) r = nullptr;
  if (r == nullptr) {
    if (type == kBeginRequest) BeginRequest(loop, c, id, content);
    return;  // anything else is for no open request
  }
  switch (type) {
    case kParams:
      if (r->paramsEnded) return;
      if (content.empty()) {
        std::optional<std::vector<std::string>> entries = DecodeParams(r->params);
        if (!entries) return BreakInput(loop, c);
        r->paramsEnded = true;
        r->entries = std::move(*entries);
        std::string().swap(r->params);  // the entries hold the same bytes now
        QueueIfRunnable(loop, c, *r);
        return;
      }
      if (r->params.size() + content.size() > kLargestParams) return Overload(loop, c, *r);
      r->params.append(content);
      r->paramsHeld += content.size();
      loop.held += content.size();
      return;
    case kStdin:
      if (r->bodyEnded) return;
      if (content.empty()) {
        r->bodyEnded = true;
      } else {
        // A server may start the body before the last PARAMS record.
        if (!r->paramsEnded && r->body.size() + content.size() > kLargestEarlyBody) return Overload(loop, c, *r);
        r->body.append(content);
        loop.held += content.size();
      }
      QueueIfRunnable(loop, c, *r);
      return;
    case kAbortRequest:
      if (r->running) {
        r->aborted = true;
        return;
      }
      SendEndRequest(loop, c, r->id, 0, kRequestComplete);
      RemoveRequest(loop, c, *r);
      return;
    default:
      return;  // nothing a responder takes
  }
}

std::size_t RecordLength(const RecordHeader& header) {
  return kHeaderLength + header.contentLength + header.paddingLength;
}

// Handles every whole record of what came, keeping a record cut off for
// the next read.
void TakeBytes(Loop& loop, Connection& c, const char* data, std::size_t size) {
  std::string_view in(data, size);
  const bool fromPending = !c.pending.empty();
  if (fromPending) {
    c.pending.append(data, size);
    in = c.pending;
  }
  std::size_t at = 0;
  while (!c.inputBroken && c.phase != Phase::kClosed && in.size() - at >= kHeaderLength) {
    const RecordHeader header = DecodeRecordHeader(in.data() + at);
    if (header.version != kVersion) {
      BreakInput(loop, c);
      return;
    }
    if (in.size() - at < RecordLength(header)) break;
    HandleRecord(loop, c, header.type, header.requestId, in.substr(at + kHeaderLength, header.contentLength));
    at += RecordLength(header);
  }
  if (c.inputBroken || c.phase == Phase::kClosed) return;
  if (fromPending) c.pending.erase(0, at);
  else c.pending.assign(in.substr(at));
}

void EndOfInput(Loop& loop, Connection& c) {
  c.peerEnded = true;
  if (c.phase == Phase::kClosing) {
    c.drainDone = true;
    CloseWhenDrained(loop, c);
    return;
  }
  if (!c.pending.empty()) {
    BreakInput(loop, c);  // a record cut off by the end
    return;
  }
  // The bodies end here; a request whose params did not is dropped.
  std::vector<Request*> dropped;
  for (const std::unique_ptr<Request>& r : c.requests) {
    r->bodyEnded = true;
    if (!r->paramsEnded) dropped.push_back(r.get());
    else QueueIfRunnable(loop, c, *r);
  }
  for (Request* r : dropped) RemoveRequest(loop, c, *r);
  CloseIfDone(loop, c, Drain::kWhatIsThere, 0);
}

// Reads what has come on a connection and handles it.
void ReadConnection(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed || c.peerEnded) return;
  const std::size_t n = platform::ReadAvailable(c.handle, loop.readBuffer.get(), kReadRoom);
  if (n == platform::kWouldWait) return;
  if (n == 0) {
    EndOfInput(loop, c);
  } else {
    c.lastProgress = Clock::now();
    if (c.phase == Phase::kClosing) {
      c.lingerBytesLeft -= std::min(n, c.lingerBytesLeft);
      if (c.drain == Drain::kToBodyEnd) TakeBytes(loop, c, loop.readBuffer.get(), n);
    } else {
      TakeBytes(loop, c, loop.readBuffer.get(), n);
    }
    // A request refused on the way may have begun the close.
    CloseWhenDrained(loop, c);
  }
  Watch(loop, c);
}

void FinishRequest(Loop& loop, Connection& c, Request& r, Exchange& exchange, std::int32_t appStatus) {
  std::string out;
  if (!r.aborted) {
    AppendStreamRecords(out, kStdout, r.id, exchange.tail);
    AppendStreamEnd(out, kStdout, r.id);
    if (!exchange.errorLog.empty()) {
      AppendStreamRecords(out, kStderr, r.id, exchange.errorLog);
      AppendStreamEnd(out, kStderr, r.id);
    }
  }
  AppendRecord(out, kEndRequest, r.id, EncodeEndRequestBody(appStatus, kRequestComplete));
  if (!c.inputBroken || !r.aborted) Queue(loop, c, out);
  r.running = false;
  RemoveRequest(loop, c, r);
}

void RunRequest(Loop& loop, Connection& c, Request& r) {
  r.queued = false;
  r.running = true;
  loop.held -= r.paramsHeld;
  r.paramsHeld = 0;
  Exchange exchange{&loop, &c, &r, {}, {}};
  const int status = loop.run(exchange, r.entries);
  FinishRequest(loop, c, r, exchange, static_cast<std::int32_t>(status));
}

void RunWhatIsReady(Loop& loop) {
  while (!loop.runnable.empty()) {
    auto [c, r] = loop.runnable.front();
    loop.runnable.pop_front();
    RunRequest(loop, *c, *r);
  }
}

// Waits for more of a running request's body on its connection alone, also
// sending what that connection has queued; false when none will come.
bool PullBody(Loop& loop, Connection& c, Request& r) {
  while (!r.bodyEnded && !r.aborted && c.phase == Phase::kOpen && !c.peerEnded) {
    Flush(loop, c);
    const auto waited = Clock::now() - c.lastProgress;
    if (waited >= kReadTimeout) {
      BreakInput(loop, c);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout - waited);
    if (!platform::WaitForInputWithin(c.handle, static_cast<int>(left.count()) + 1)) continue;
    const std::size_t before = r.body.size();
    ReadConnection(loop, c);
    if (r.body.size() > before) return true;
  }
  return false;
}

// Closes connections past their time-outs, and forgets closed ones.
void Sweep(Loop& loop) {
  const Clock::time_point now = Clock::now();
  if (now - loop.lastSweep >= std::chrono::milliseconds(250)) {
    loop.lastSweep = now;
    for (const std::unique_ptr<Connection>& c : loop.connections) {
      if (c->phase == Phase::kClosing) {
        if (c->shutDown ? now >= c->lingerDeadline : now - c->lastProgress >= kWriteTimeout) CloseNow(loop, *c);
        continue;
      }
      if (c->phase != Phase::kOpen) continue;
      const bool waitingForPeer = !c->pending.empty() ||
                                  std::any_of(c->requests.begin(), c->requests.end(),
                                              [](const std::unique_ptr<Request>& r) { return !r->queued; });
      if ((c->Unsent() > 0 && now - c->lastProgress >= kWriteTimeout) ||
          (waitingForPeer && !c->peerEnded && now - c->lastProgress >= kReadTimeout)) {
        CloseNow(loop, *c);
      }
    }
  }
  std::erase_if(loop.connections, [](const std::unique_ptr<Connection>& c) { return c->phase == Phase::kClosed; });
}

void AddConnection(Loop& loop, platform::Handle handle) {
  auto c = std::make_unique<Connection>();
  c->handle = handle;
  c->lastProgress = Clock::now();
  const auto index = static_cast<std::size_t>(handle);
  if (loop.byHandle.size() <= index) loop.byHandle.resize(index + 1, nullptr);
  loop.byHandle[index] = c.get();
  Watch(loop, *c);
  loop.connections.push_back(std::move(c));
}

void WatchListener(Loop& loop, bool watch) {
  if (loop.listener == platform::kNoHandle || watch == loop.accepting) return;
  if (watch) platform::WatchHandle(loop.set, loop.listener, true, false);
  else platform::ForgetHandle(loop.set, loop.listener);
  loop.accepting = watch;
}

// Takes the connections waiting on the listener, up to the connection bound.
void AcceptWaiting(Loop& loop) {
  for (int taken = 0; taken < 64 && loop.connections.size() < kMaxConnections; ++taken) {
    platform::Accepted accepted = platform::AcceptWaitingConnection(loop.listener);
    if (accepted.connection == platform::kNoHandle) {
      if (accepted.shortOfResources) {
        // The connection waits in the listener's queue; try again shortly.
        WatchListener(loop, false);
        loop.backOffUntil = Clock::now() + kAcceptBackOff;
      }
      if (!accepted.failure.empty()) loop.failure = accepted.failure;
      return;
    }
    if (loop.checked && !IsPeerAllowed(platform::GetPeerAddress(accepted.connection), loop.allowed)) {
      platform::CloseHandle(accepted.connection);  // nothing read, nothing answered
      continue;
    }
    AddConnection(loop, accepted.connection);
  }
}

// A termination request: no more connections or requests; the connections
// idle between requests close now, the others once their requests are done.
void Stop(Loop& loop) {
  WatchListener(loop, false);
  for (const std::unique_ptr<Connection>& c : loop.connections) {
    if (c->phase != Phase::kOpen) continue;
    // A request that has already come in is in hand too. A server whose
    // next request is skipped sees the connection close with no answer,
    // and may send it elsewhere.
    if (c->requests.empty()) ReadConnection(loop, *c);
    if (c->phase != Phase::kOpen) continue;
    c->lastRequestBegun = true;
    CloseIfDone(loop, *c, Drain::kWhatIsThere, 0);
  }
  loop.stopping = true;
}

int RunLoop(Loop& loop) {
  constexpr std::size_t kBatch = 256;
  platform::HandleEvent events[kBatch];
  for (;;) {
    // A listener that failed stops the loop as a termination request does,
    // with the failure's status.
    if (!loop.stopping && (platform::TerminationRequested() || !loop.failure.empty())) Stop(loop);
    RunWhatIsReady(loop);
    Sweep(loop);
    if (loop.connections.empty() && (loop.stopping || loop.listener == platform::kNoHandle)) {
      if (loop.failure.empty()) return 0;
      WriteErrorLine(loop.failure);
      return 1;
    }
    if (!loop.stopping && !loop.accepting && loop.connections.size() < kMaxConnections &&
        Clock::now() >= loop.backOffUntil) {
      WatchListener(loop, true);
    }
    const bool soon = !loop.accepting && !loop.stopping && loop.listener != platform::kNoHandle;
    const bool closing = std::any_of(loop.connections.begin(), loop.connections.end(),
                                     [](const std::unique_ptr<Connection>& c) { return c->phase == Phase::kClosing; });
    const int wait = soon || closing ? 50 : 1000;
    const std::size_t n = platform::WaitForEvents(loop.set, events, kBatch, wait);
    for (std::size_t i = 0; i < n; ++i) {
      if (events[i].handle == loop.listener) {
        if (loop.accepting) AcceptWaiting(loop);
        continue;
      }
      const auto index = static_cast<std::size_t>(events[i].handle);
      Connection* c = index < loop.byHandle.size() ? loop.byHandle[index] : nullptr;
      if (c == nullptr || c->phase == Phase::kClosed) continue;
      if (events[i].output) Flush(loop, *c);
      if (events[i].input) ReadConnection(loop, *c);
    }
  }
}

}  // namespace

std::size_t ReadRequestBody(Exchange& exchange, char* buffer, std::size_t count) {
  Loop& loop = *exchange.loop;
  Connection& c = *exchange.connection;
  Request& r = *exchange.request;
  std::size_t given = 0;
  // Bytes that came before an abort or a malformed record are still handed
  // over; the call after gives 0.
  while (given < count && !r.aborted) {
    if (r.bodyTaken == r.body.size()) {
      if (r.body.capacity() > kHeldBodyBound) std::string().swap(r.body);
      r.body.clear();
      r.bodyTaken = 0;
      // With something to hand over, wait for nothing more.
      if (r.bodyEnded || given > 0 || !PullBody(loop, c, r)) break;
      continue;
    }
    const std::size_t n = std::min(count - given, r.body.size() - r.bodyTaken);
    std::memcpy(buffer + given, r.body.data() + r.bodyTaken, n);
    r.bodyTaken += n;
    loop.held -= n;
    given += n;
  }
  return given;
}

void SendResponse(Exchange& exchange, std::string_view bytes) {
  Connection& c = *exchange.connection;
  if (exchange.request->aborted || c.peerGone) return;
  if (exchange.tail.size() + bytes.size() < kLargestContent) {
    exchange.tail.append(bytes);
    return;
  }
  // Whole records go now, the first one completing the tail.
  std::string out;
  const std::size_t fill = kLargestContent - exchange.tail.size();
  exchange.tail.append(bytes.substr(0, fill));
  bytes.remove_prefix(fill);
  AppendRecord(out, kStdout, exchange.request->id, exchange.tail);
  const std::size_t whole = bytes.size() - bytes.size() % kLargestContent;
  AppendStreamRecords(out, kStdout, exchange.request->id, bytes.substr(0, whole));
  Queue(*exchange.loop, c, out);
  exchange.tail.assign(bytes.substr(whole));
}

void SendErrorLog(Exchange& exchange, std::string_view bytes) {
  if (exchange.request->aborted || exchange.connection->peerGone) return;
  exchange.errorLog.append(bytes);
}

void ServeConnection(platform::Handle handle, RunRequestFn run) {
  Loop loop;
  loop.run = run;
  loop.set = platform::OpenHandleSet();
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
  loop.checked = HasVariable("FCGI_WEB_SERVER_ADDRS");
  if (loop.checked) loop.allowed = ReadServerAddresses(platform::GetVariable("FCGI_WEB_SERVER_ADDRS"));
  loop.set = platform::OpenHandleSet();
  if (loop.set == platform::kNoHandle) {
    WriteErrorLine("no handle set for the event loop could be made");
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
