// One connection of the event loop: the records that come in and the
// requests they open, where their bodies are held, the output queue and its
// writes, a request's run and the lingering close. Handlers act only on
// bytes already in and never wait: a request runs once it is wholly in.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fastcgi_loop.h"

namespace fastcgi {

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
  // A closing connection reads on whatever its output, within the drain's
  // bounds, so a peer blocked on its own sending can still take the answer.
  const bool input = !c.peerEnded && (c.phase == Phase::kOpen ? !c.IsOutputFull() : !c.drainDone);
  const bool output = c.Unsent() > 0 && !c.peerGone;
  if (input != c.watchedInput || output != c.watchedOutput) {
    platform::WatchHandle(loop.set, c.handle, input, output);
    c.watchedInput = input;
    c.watchedOutput = output;
  }
  UpdateTimers(loop, c);
}

// Counts the room of the record half in, held while it is not empty.
void CountPending(Loop& loop, Connection& c) {
  const std::size_t room = c.pending.empty() ? 0 : c.pending.capacity();
  loop.held = loop.held - c.pendingHeld + room;
  c.pendingHeld = room;
}

void DropPending(Loop& loop, Connection& c) {
  std::string().swap(c.pending);
  CountPending(loop, c);
}

// Replaces the connection's output, keeping the loop's count of output not taken.
void SetSent(Loop& loop, Connection& c, std::size_t sent) {
  loop.unsent -= sent - c.outputSent;
  c.outputSent = sent;
}

void DropOutput(Loop& loop, Connection& c) {
  loop.unsent -= c.Unsent();
  std::string().swap(c.output);
  c.outputSent = 0;
}

// Gives back what a request holds in memory and in its file.
void ReleaseRequest(Loop& loop, Request& r) {
  loop.held -= r.paramsHeld + r.bodyHeld;
  std::vector<std::string>().swap(r.body);
  loop.spooled -= r.spooled;
  r.paramsHeld = 0;
  r.bodyHeld = 0;
  r.spooled = 0;
  if (r.spool != platform::kNoHandle) platform::CloseHandle(r.spool);
  r.spool = platform::kNoHandle;
  --loop.openRequests;
}

// Closes a closing connection once its output is out and the peer has
// closed too, or at once when the linger has dropped all it may. A TCP
// socket closed with unread bytes is reset, and a reset throws away the
// answer still on its way: so what the peer sends after the end is read
// and dropped here until it closes. A unix socket keeps what was sent, so
// there, unless the peer may still be sending a refused request, what has
// come is read and the connection closed.
void CloseWhenDrained(Loop& loop, Connection& c) {
  if (c.phase != Phase::kClosing) return;
  if (c.lingerBytesLeft == 0) return CloseNow(loop, c);
  if (c.Unsent() > 0 && !c.peerGone) return;
  if (!c.shutDown) {
    // Shut only once the answer is out: the peer then reads it to its end.
    platform::ShutdownSending(c.handle);
    c.shutDown = true;
    // Where nothing was ever sent, there is no answer a reset could cut.
    if (c.peerEnded || c.peerGone || !c.answered) c.drainDone = true;
  }
  if (!c.drainDone && !loop.lingers && !c.peerMaySend) {
    for (;;) {
      const std::size_t n = platform::ReadAvailable(c.handle, loop.readBuffer.get(), kReadRoom);
      if (n == 0 || n == platform::kWouldWait || n >= c.lingerBytesLeft) break;
      c.lingerBytesLeft -= n;
    }
    c.drainDone = true;
  }
  if (c.drainDone) CloseNow(loop, c);
}

void StartClosing(Loop& loop, Connection& c) {
  if (c.phase != Phase::kOpen) return;
  c.phase = Phase::kClosing;
  DropPending(loop, c);
  CloseWhenDrained(loop, c);
  Watch(loop, c);
}

// Queues bytes for the peer, writing what it takes at once.
void Queue(Loop& loop, Connection& c, std::string_view bytes) {
  if (c.peerGone || c.phase == Phase::kClosed || bytes.empty()) return;
  c.answered = true;
  if (c.Unsent() == 0) {
    const std::size_t n = platform::WriteAvailable(c.handle, bytes);
    if (n == platform::kBrokenHandle) {
      c.peerGone = true;
      DropOutput(loop, c);
      return;
    }
    if (n > 0) c.outputAt = loop.now;
    bytes.remove_prefix(n);
    c.output.clear();
    c.outputSent = 0;
  }
  c.output.append(bytes);
  loop.unsent += bytes.size();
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

// Drops an open request and closes the connection if it was its last.
void RemoveRequest(Loop& loop, Connection& c, Request& r) {
  if (!r.IsWhole()) c.peerMaySend = true;
  ReleaseRequest(loop, r);
  if (r.queued) std::erase_if(loop.runnable, [&](const auto& entry) { return entry.second == &r; });
  std::erase_if(c.requests, [&](const std::unique_ptr<Request>& open) { return open.get() == &r; });
  CloseIfDone(loop, c);
}

// Drops the connection's requests that are not wholly in.
void DropUnfinished(Loop& loop, Connection& c) {
  std::vector<Request*> dropped;
  for (const std::unique_ptr<Request>& r : c.requests) {
    if (!r->IsWhole()) dropped.push_back(r.get());
  }
  for (Request* r : dropped) RemoveRequest(loop, c, *r);
}

// A malformed record: nothing more is read. Requests already whole are
// still answered; the others end here.
void BreakInput(Loop& loop, Connection& c) {
  c.inputBroken = true;
  c.peerMaySend = true;
  DropPending(loop, c);
  DropUnfinished(loop, c);
  CloseIfDone(loop, c);
}

// True once the connection's last request, and every other, is wholly in:
// what comes after takes part in nothing and is read only to be dropped.
bool TakesNoMoreRecords(const Connection& c) {
  return c.lastRequestBegun &&
         std::all_of(c.requests.begin(), c.requests.end(), [](const auto& r) { return r->IsWhole(); });
}

// Queues a whole request to run, unless its connection's output is full:
// Flush queues it once the peer has taken some.
void QueueIfRunnable(Loop& loop, Connection& c, Request& r) {
  if (r.queued || r.running || !r.IsWhole() || c.IsOutputFull()) return;
  r.queued = true;
  loop.runnable.emplace_back(&c, &r);
}

void Overload(Loop& loop, Connection& c, Request& r) {
  SendEndRequest(loop, c, r.id, 0, kOverloaded);
  RemoveRequest(loop, c, r);
}

// Held strings grow by at most this much room past their bytes, so what the
// loop holds is what its bound says, not up to twice that.
constexpr std::size_t kRoomStep = 64 * 1024;

// The room a held string has after n more bytes.
std::size_t RoomAfter(const std::string& text, std::size_t n) {
  const std::size_t needed = text.size() + n;
  if (needed <= text.capacity()) return text.capacity();
  return std::max(needed, std::min(2 * text.capacity(), needed + kRoomStep));
}

// Appends to a string whose room the loop counts in held.
void AppendHeld(Loop& loop, std::string& text, std::size_t& counted, std::string_view bytes) {
  if (text.size() + bytes.size() > text.capacity()) {
    // Grown from empty, a string gets the room asked for, not double.
    std::string grown;
    grown.reserve(RoomAfter(text, bytes.size()));
    grown.append(text);
    text.swap(grown);
  }
  text.append(bytes);
  loop.held += text.capacity() - counted;
  counted = text.capacity();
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
  const std::string values[] = {std::to_string(loop.maxConnections), std::to_string(kMaxRequests), "1"};
  const std::string_view names[] = {kMaxConnsName, kMaxReqsName, kMpxsConnsName};
  // Each value once at most, so the answer stays far below one record.
  bool given[std::size(names)] = {};
  std::string result;
  for (const NameValue& pair : *asked) {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (!given[i] && pair.name == names[i]) {
        given[i] = true;
        AppendNameValue(result, names[i], values[i]);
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
  ++c.begun;
  if (!keep) c.lastRequestBegun = true;
  std::uint8_t refusal = kRequestComplete;
  if (begin->role != kResponder) refusal = kUnknownRole;
  else if (loop.openRequests >= kMaxRequests || !HasRoom(loop, 1)) refusal = kOverloaded;
  if (refusal != kRequestComplete) {
    c.peerMaySend = true;  // its params and body may follow
    SendEndRequest(loop, c, id, 0, refusal);
    CloseIfDone(loop, c);
    return;
  }
  auto request = std::make_unique<Request>();
  request->id = id;
  request->keepConnection = keep;
  c.requests.push_back(std::move(request));
  ++loop.openRequests;
}

void HandleRecord(Loop& loop, Connection& c, std::uint8_t type, std::uint16_t id, std::string_view content) {
  if (c.phase != Phase::kOpen || TakesNoMoreRecords(c)) return;
  if (id == kManagementId) {
    AnswerManagementRecord(loop, c, type, content);
    return;
  }
  Request* r = FindRequest(c, id);
  // A request wholly in takes nothing more and runs as it is, also when an
  // abort comes for it after; the server may begin the next under its id.
  if (r != nullptr && r->IsWhole()) r = nullptr;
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
      if (r->params.size() + content.size() > kLargestParams ||
          !HasRoom(loop, RoomAfter(r->params, content.size()) - r->paramsHeld)) {
        return Overload(loop, c, *r);
      }
      AppendHeld(loop, r->params, r->paramsHeld, content);
      return;
    case kStdin:
      if (r->bodyEnded) return;
      if (content.empty()) {
        r->bodyEnded = true;
        QueueIfRunnable(loop, c, *r);
        return;
      }
      // A server may start the body before the last PARAMS record.
      if (!r->paramsEnded && r->bodyTotal + content.size() > kLargestEarlyBody) return Overload(loop, c, *r);
      if (!HoldBody(loop, *r, content)) return Overload(loop, c, *r);
      r->bodyTotal += content.size();
      return;
    case kAbortRequest:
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

// Completes the record the last read cut off from the bytes that came, and
// handles it once whole; returns how many bytes it took. The start held
// has room for its own record and no more.
std::size_t CompletePending(Loop& loop, Connection& c, std::string_view in) {
  std::size_t taken = 0;
  if (c.pending.size() < kHeaderLength) {
    taken = std::min(kHeaderLength - c.pending.size(), in.size());
    c.pending.append(in.substr(0, taken));
    if (c.pending.size() < kHeaderLength) {
      CountPending(loop, c);
      return taken;
    }
  }
  const RecordHeader header = DecodeRecordHeader(c.pending.data());
  if (header.version != kVersion) {
    BreakInput(loop, c);
    return in.size();
  }
  const std::size_t length = RecordLength(header);
  if (c.pending.capacity() < length) {
    std::string room;
    room.reserve(length);
    room.append(c.pending);
    c.pending.swap(room);
  }
  const std::size_t n = std::min(length - c.pending.size(), in.size() - taken);
  c.pending.append(in.substr(taken, n));
  taken += n;
  if (c.pending.size() < length) {
    CountPending(loop, c);
    return taken;
  }
  // Handled from a string of its own: a close on the way frees what the
  // connection holds, and the record's bytes with it.
  std::string record;
  record.swap(c.pending);
  CountPending(loop, c);
  HandleRecord(loop, c, header.type, header.requestId, std::string_view(record).substr(kHeaderLength, header.contentLength));
  return taken;
}

// Handles every whole record of what came, keeping a record cut off for
// the next read.
void TakeBytes(Loop& loop, Connection& c, const char* data, std::size_t size) {
  const std::string_view in(data, size);
  std::size_t at = c.pending.empty() ? 0 : CompletePending(loop, c, in);
  while (!c.inputBroken && c.phase == Phase::kOpen && in.size() - at >= kHeaderLength) {
    const RecordHeader header = DecodeRecordHeader(in.data() + at);
    if (header.version != kVersion) {
      BreakInput(loop, c);
      return;
    }
    if (in.size() - at < RecordLength(header)) break;
    HandleRecord(loop, c, header.type, header.requestId, in.substr(at + kHeaderLength, header.contentLength));
    at += RecordLength(header);
  }
  if (c.inputBroken || c.phase != Phase::kOpen || at == in.size()) return;
  // Less than a record is left: it waits with room for its record alone.
  const std::string_view rest = in.substr(at);
  if (rest.size() >= kHeaderLength) c.pending.reserve(RecordLength(DecodeRecordHeader(rest.data())));
  c.pending.assign(rest);
  CountPending(loop, c);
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
  CloseIfDone(loop, c);
}

void FinishRequest(Loop& loop, Connection& c, Request& r, Exchange& exchange, std::int32_t appStatus) {
  std::string out;
  AppendStreamRecords(out, kStdout, r.id, exchange.tail);
  AppendStreamEnd(out, kStdout, r.id);
  if (!exchange.errorLog.empty()) {
    AppendStreamRecords(out, kStderr, r.id, exchange.errorLog);
    AppendStreamEnd(out, kStderr, r.id);
  }
  AppendRecord(out, kEndRequest, r.id, EncodeEndRequestBody(appStatus, kRequestComplete));
  Queue(loop, c, out);
  r.running = false;
  const bool large = r.bodyTotal >= kHeldBodyBound;
  RemoveRequest(loop, c, r);
  // A large body leaves freed blocks the allocator would otherwise keep.
  if (large) platform::ReturnFreedMemory();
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

// The connection's whole requests that wait for its output to drain.
void QueueWaiting(Loop& loop, Connection& c) {
  for (const std::unique_ptr<Request>& r : c.requests) QueueIfRunnable(loop, c, *r);
}

}  // namespace

void CloseNow(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed) return;
  platform::ForgetHandle(loop.set, c.handle);
  platform::CloseHandle(c.handle);
  // The handle's number may come back with the next accept.
  loop.byHandle[static_cast<std::size_t>(c.handle)] = nullptr;
  c.phase = Phase::kClosed;
  ForgetTimers(loop, c);
  bool queued = false;
  for (const std::unique_ptr<Request>& r : c.requests) {
    queued = queued || r->queued;
    ReleaseRequest(loop, *r);
  }
  if (queued) std::erase_if(loop.runnable, [&](const auto& entry) { return entry.first == &c; });
  c.requests.clear();
  DropOutput(loop, c);
  DropPending(loop, c);
  loop.closed.push_back(&c);
}

// Closes a connection that began its last request once no request is open;
// after SIGTERM, one that has begun any once it is idle.
void CloseIfDone(Loop& loop, Connection& c) {
  if (c.phase != Phase::kOpen || !c.requests.empty()) return;
  const bool idleAfterStop = loop.stopping && c.begun > 0 && c.pending.empty();
  if (c.lastRequestBegun || c.inputBroken || c.peerEnded || idleAfterStop) StartClosing(loop, c);
}

void EndGrace(Loop& loop, Connection& c) {
  if (c.phase != Phase::kOpen) return;
  c.lastRequestBegun = true;
  DropPending(loop, c);
  DropUnfinished(loop, c);
  CloseIfDone(loop, c);
}

void Flush(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed) return;
  if (c.Unsent() > 0 && !c.peerGone) {
    const std::size_t n = platform::WriteAvailable(c.handle, std::string_view(c.output).substr(c.outputSent));
    if (n == platform::kBrokenHandle) {
      c.peerGone = true;
    } else if (n > 0) {
      SetSent(loop, c, c.outputSent + n);
      c.outputAt = loop.now;
    }
  }
  if (c.Unsent() == 0 || c.peerGone) {
    SetSent(loop, c, c.output.size());
    if (c.output.capacity() > kKeptOutputRoom) std::string().swap(c.output);
    c.output.clear();
    c.outputSent = 0;
  }
  if (c.phase == Phase::kOpen && !c.IsOutputFull()) QueueWaiting(loop, c);
  CloseWhenDrained(loop, c);
  Watch(loop, c);
}

// Reads what has come on a connection and handles it.
void ReadConnection(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed || c.peerEnded) return;
  const std::size_t n = platform::ReadAvailable(c.handle, loop.readBuffer.get(), kReadRoom);
  if (n == platform::kWouldWait) return;
  if (n == 0) {
    EndOfInput(loop, c);
  } else {
    c.inputAt = loop.now;
    // Closing, what comes is read only to be dropped.
    if (c.phase == Phase::kClosing) c.lingerBytesLeft -= std::min(n, c.lingerBytesLeft);
    else TakeBytes(loop, c, loop.readBuffer.get(), n);
    // A request refused on the way may have begun the close.
    CloseWhenDrained(loop, c);
  }
  Watch(loop, c);
}

void RunWhatIsReady(Loop& loop) {
  // Past the process's output bound nothing runs until peers take some.
  while (!loop.runnable.empty() && loop.unsent < kProcessOutputBound) {
    auto [c, r] = loop.runnable.front();
    loop.runnable.pop_front();
    if (c->IsOutputFull()) {
      r->queued = false;  // an earlier run filled it: Flush queues it again
      continue;
    }
    RunRequest(loop, *c, *r);
  }
}

void AddConnection(Loop& loop, platform::Handle handle) {
  auto c = std::make_unique<Connection>();
  c->handle = handle;
  c->slot = loop.connections.size();
  c->inputAt = loop.now;
  c->outputAt = loop.now;
  const auto index = static_cast<std::size_t>(handle);
  if (loop.byHandle.size() <= index) loop.byHandle.resize(index + 1, nullptr);
  loop.byHandle[index] = c.get();
  Connection& added = *c;
  loop.connections.push_back(std::move(c));
  Watch(loop, added);
}

void ForgetClosed(Loop& loop) {
  for (Connection* c : loop.closed) {
    const std::size_t slot = c->slot;
    if (slot + 1 != loop.connections.size()) {
      std::swap(loop.connections[slot], loop.connections.back());
      loop.connections[slot]->slot = slot;
    }
    loop.connections.pop_back();
  }
  loop.closed.clear();
}

std::size_t ReadRequestBody(Exchange& exchange, char* buffer, std::size_t count) {
  return ReadBody(*exchange.loop, *exchange.request, buffer, count);
}

void SendResponse(Exchange& exchange, std::string_view bytes) {
  Connection& c = *exchange.connection;
  if (c.peerGone) return;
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
  if (exchange.connection->peerGone) return;
  exchange.errorLog.append(bytes);
}

}  // namespace fastcgi
