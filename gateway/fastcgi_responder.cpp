// One FastCGI connection handled record by record, and the accept loop.
// Reads are buffered: one read may bring many small records, and a record
// is handled only once it is all in.
#include "fastcgi_responder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "fastcgi_protocol.h"

namespace fastcgi {

namespace {

constexpr std::size_t kLargestParams = std::size_t{1} << 20;
constexpr std::size_t kLargestEarlyBody = std::size_t{1} << 20;
constexpr std::size_t kLargestRecord = kHeaderLength + kLargestContent + 255;
// Room for two of the largest records: a read is never smaller than one.
constexpr std::size_t kInputRoom = 2 * kLargestRecord;
// A connection that closes while its peer may still send is drained for at
// most this much and this long (see CloseConnection).
constexpr std::size_t kLingerBytes = std::size_t{256} << 20;
constexpr std::chrono::milliseconds kLingerTime{5000};

struct Record {
  std::uint8_t type = 0;
  std::uint16_t requestId = 0;
  std::string_view content;  // in the connection's input, until the next read
};

struct Connection {
  explicit Connection(platform::Handle h) : handle(h), input(new char[kInputRoom]) {}

  platform::Handle handle;
  std::unique_ptr<char[]> input;  // left unset: only bytes read are ever looked at
  std::size_t start = 0;  // the first byte not handled yet
  std::size_t end = 0;    // one past the last byte read
  bool ended = false;     // the peer closed between two records, or SIGTERM came while idle
  bool broken = false;    // a malformed or cut-off record: nothing more is read or written
  // No request is open: each read first waits where a termination request
  // can arrive, so even a peer that sent half a record cannot hold it off.
  bool idle = true;
  // Closing: what still comes is read and dropped, each read waiting no
  // later than the deadline, within lingerBytesLeft.
  bool lingering = false;
  std::chrono::steady_clock::time_point lingerDeadline;
  std::size_t lingerBytesLeft = 0;
};

// Waits for input before a read while the connection is idle or closing;
// false when the read is not to be made: a termination request came while
// idle, or the drain of a closing connection is over.
bool WaitBeforeRead(Connection& connection) {
  if (connection.lingering) {
    // Past the deadline only what has already arrived is read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.lingerDeadline -
                                                                             std::chrono::steady_clock::now());
    return connection.lingerBytesLeft > 0 &&
           platform::WaitForInputWithin(connection.handle, static_cast<int>(std::max<long long>(0, left.count())));
  }
  return !connection.idle || platform::WaitForInput(connection.handle);
}

// True when at least needed unhandled bytes are in; reads until they are,
// false when the connection ends first. needed is at most one record.
bool FillInput(Connection& connection, std::size_t needed) {
  if (connection.end - connection.start >= needed) return true;
  if (connection.start + needed > kInputRoom) {
    std::memmove(connection.input.get(), connection.input.get() + connection.start,
                 connection.end - connection.start);
    connection.end -= connection.start;
    connection.start = 0;
  }
  while (connection.end - connection.start < needed) {
    if (!WaitBeforeRead(connection)) {
      connection.ended = true;
      return false;
    }
    const std::size_t got = platform::ReadHandle(connection.handle, connection.input.get() + connection.end,
                                                 kInputRoom - connection.end);
    if (connection.lingering) connection.lingerBytesLeft -= std::min(got, connection.lingerBytesLeft);
    if (got == 0) return false;
    connection.end += got;
  }
  return true;
}

std::size_t RecordLength(const RecordHeader& header) {
  return kHeaderLength + header.contentLength + header.paddingLength;
}

// True when a whole record is already in, so reading it will not wait.
bool HasRecordReady(const Connection& connection) {
  const std::size_t in = connection.end - connection.start;
  if (in < kHeaderLength) return false;
  return in >= RecordLength(DecodeRecordHeader(connection.input.get() + connection.start));
}

// The next record; false when the connection has ended or broken, a record
// that is malformed or cut off by the end breaking it.
bool ReadRecord(Connection& connection, Record& record) {
  if (connection.ended || connection.broken) return false;
  if (!FillInput(connection, kHeaderLength)) {
    if (connection.end != connection.start && !connection.ended) connection.broken = true;
    connection.ended = true;
    return false;
  }
  const RecordHeader header = DecodeRecordHeader(connection.input.get() + connection.start);
  if (header.version != kVersion || !FillInput(connection, RecordLength(header))) {
    connection.broken = true;
    return false;
  }
  record.type = header.type;
  record.requestId = header.requestId;
  record.content = std::string_view(connection.input.get() + connection.start + kHeaderLength,
                                    header.contentLength);
  connection.start += RecordLength(header);
  if (connection.start == connection.end) connection.start = connection.end = 0;
  return true;
}

void Send(Connection& connection, std::string_view bytes) {
  if (!connection.broken) platform::WriteHandle(connection.handle, bytes);
}

void SendRecord(Connection& connection, std::uint8_t type, std::uint16_t requestId,
                std::string_view content) {
  std::string out;
  AppendRecord(out, type, requestId, content);
  Send(connection, out);
}

void SendEndRequest(Connection& connection, std::uint16_t requestId, std::int32_t appStatus,
                    std::uint8_t protocolStatus) {
  SendRecord(connection, kEndRequest, requestId, EncodeEndRequestBody(appStatus, protocolStatus));
}

struct ServerValue {
  std::string_view name;
  std::string_view value;
};

// One connection at a time, one request on it at a time.
constexpr ServerValue kServerValues[] = {
    {"FCGI_MAX_CONNS", "1"},
    {"FCGI_MAX_REQS", "1"},
    {"FCGI_MPXS_CONNS", "0"},
};

void AnswerManagementRecord(Connection& connection, const Record& record) {
  if (record.type != kGetValues) {
    SendRecord(connection, kUnknownType, kManagementId, EncodeUnknownTypeBody(record.type));
    return;
  }
  std::optional<std::vector<NameValue>> asked = DecodeNameValuePairs(record.content);
  if (!asked) {
    connection.broken = true;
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
  SendRecord(connection, kGetValuesResult, kManagementId, result);
}

// A BEGIN_REQUEST for another id while one is open.
void RefuseSecondRequest(Connection& connection, const Record& record) {
  if (!DecodeBeginRequestBody(record.content)) {
    connection.broken = true;
    return;
  }
  SendEndRequest(connection, record.requestId, 0, kCantMultiplexConnection);
}

}  // namespace

struct Exchange {
  Exchange(Connection& c, std::uint16_t id, bool keep) : connection(&c), requestId(id), keepConnection(keep) {}

  Connection* connection;
  std::uint16_t requestId;
  bool keepConnection;
  std::string params;
  std::string body;  // STDIN content not yet handed to the run
  std::size_t bodyTaken = 0;
  bool bodyEnded = false;
  bool aborted = false;
  std::string held;  // response bytes not yet sent, fewer than one record
};

namespace {

// Reads and handles one record while the request runs; false when the
// connection has no more.
bool PullRecord(Exchange& exchange) {
  Connection& connection = *exchange.connection;
  Record record;
  if (!ReadRecord(connection, record)) return false;
  if (record.requestId == kManagementId) {
    AnswerManagementRecord(connection, record);
  } else if (record.requestId != exchange.requestId) {
    if (record.type == kBeginRequest) RefuseSecondRequest(connection, record);
  } else if (record.type == kStdin) {
    if (record.content.empty()) {
      exchange.bodyEnded = true;
    } else {
      exchange.body.append(record.content);
    }
  } else if (record.type == kAbortRequest) {
    exchange.aborted = true;
    exchange.held.clear();
  }
  return true;
}

void FinishRequest(Exchange& exchange, std::int32_t appStatus) {
  Connection& connection = *exchange.connection;
  std::string out;
  if (!exchange.aborted) {
    AppendStreamRecords(out, kStdout, exchange.requestId, exchange.held);
    AppendStreamEnd(out, kStdout, exchange.requestId);
  }
  AppendRecord(out, kEndRequest, exchange.requestId, EncodeEndRequestBody(appStatus, kRequestComplete));
  Send(connection, out);
  exchange.held.clear();
}

void RunExchange(Exchange& exchange, RunRequestFn run) {
  std::optional<std::vector<std::string>> params = DecodeParams(exchange.params);
  if (!params) {
    exchange.connection->broken = true;
    return;
  }
  std::string().swap(exchange.params);  // up to 1 MiB, not needed while the run goes on
  const int status = run(exchange, *params);
  FinishRequest(exchange, static_cast<std::int32_t>(status));
}

// Handles one record for the open request before it runs; true when the
// request is over (it ran, or was refused or aborted).
bool HandleRecordBeforeRun(Exchange& exchange, const Record& record, RunRequestFn run) {
  Connection& connection = *exchange.connection;
  switch (record.type) {
    case kParams:
      if (record.content.empty()) {
        RunExchange(exchange, run);
        return true;
      }
      if (exchange.params.size() + record.content.size() > kLargestParams) {
        SendEndRequest(connection, exchange.requestId, 0, kOverloaded);
        return true;
      }
      exchange.params.append(record.content);
      return false;
    case kStdin:
      // A server may start the body before the last PARAMS record; it is
      // kept for the run.
      if (exchange.bodyEnded) return false;
      if (record.content.empty()) {
        exchange.bodyEnded = true;
        return false;
      }
      if (exchange.body.size() + record.content.size() > kLargestEarlyBody) {
        SendEndRequest(connection, exchange.requestId, 0, kOverloaded);
        return true;
      }
      exchange.body.append(record.content);
      return false;
    case kAbortRequest:
      SendEndRequest(connection, exchange.requestId, 0, kRequestComplete);
      return true;
    default:
      return false;  // nothing a responder takes before it runs
  }
}

// How much of what the peer still sends a closing connection reads first.
enum class Drain {
  kWhatIsThere,  // what has already arrived: nothing more is expected
  kToBodyEnd,    // up to the end of the last request's FCGI_STDIN, or the peer's close
  kToPeerClose,  // after a malformed record: up to the peer's close
};

// Closes a connection without losing the answer that went out on it. Bytes
// left unread at the close make the kernel answer them with a reset, which
// throws away what the peer has not read yet of the answer. So the sending
// side is shut first (the peer reads the answer to its end), then what
// still comes is read and dropped as drain says, never waiting past
// kLingerTime and dropping at most kLingerBytes, and only then the
// connection is closed.
void CloseConnection(Connection& connection, Drain drain, std::uint16_t requestId) {
  platform::ShutdownSending(connection.handle);
  connection.idle = false;
  connection.lingering = true;
  connection.lingerBytesLeft = kLingerBytes;
  connection.lingerDeadline = std::chrono::steady_clock::now();
  if (drain != Drain::kWhatIsThere) connection.lingerDeadline += kLingerTime;
  if (drain == Drain::kToBodyEnd) {
    Record record;
    while (ReadRecord(connection, record)) {
      if (record.requestId == requestId && record.type == kStdin && record.content.empty()) break;
    }
  }
  if (drain != Drain::kToBodyEnd || connection.broken) {
    // Past a malformed record there are no records to read: bytes are
    // dropped as they come.
    do {
      connection.start = connection.end = 0;
    } while (FillInput(connection, 1));
  }
  platform::CloseHandle(connection.handle);
}

}  // namespace

std::size_t ReadRequestBody(Exchange& exchange, char* buffer, std::size_t count) {
  Connection& connection = *exchange.connection;
  std::size_t given = 0;
  // Bytes that came before an abort or a malformed record are still handed
  // over; the call after gives 0.
  while (given < count) {
    if (exchange.aborted || connection.broken) break;
    if (exchange.bodyTaken == exchange.body.size()) {
      exchange.body.clear();
      exchange.bodyTaken = 0;
      if (exchange.bodyEnded) break;
      // With something to hand over, wait for no more records.
      if (given > 0 && !HasRecordReady(connection)) break;
      if (!PullRecord(exchange)) break;
      continue;
    }
    const std::size_t n = std::min(count - given, exchange.body.size() - exchange.bodyTaken);
    std::memcpy(buffer + given, exchange.body.data() + exchange.bodyTaken, n);
    exchange.bodyTaken += n;
    given += n;
  }
  return given;
}

void SendResponse(Exchange& exchange, std::string_view bytes) {
  if (IsRequestAbandoned(exchange)) return;
  if (exchange.held.size() + bytes.size() < kLargestContent) {
    exchange.held.append(bytes);
    return;
  }
  std::string out;
  const std::size_t fill = kLargestContent - exchange.held.size();
  exchange.held.append(bytes.substr(0, fill));
  bytes.remove_prefix(fill);
  AppendRecord(out, kStdout, exchange.requestId, exchange.held);
  Send(*exchange.connection, out);
  while (bytes.size() >= kLargestContent) {
    out.clear();
    AppendRecord(out, kStdout, exchange.requestId, bytes.substr(0, kLargestContent));
    Send(*exchange.connection, out);
    bytes.remove_prefix(kLargestContent);
  }
  exchange.held.assign(bytes);
}

void FlushResponse(Exchange& exchange) {
  if (IsRequestAbandoned(exchange) || exchange.held.empty()) return;
  SendRecord(*exchange.connection, kStdout, exchange.requestId, exchange.held);
  exchange.held.clear();
}

bool IsRequestAbandoned(const Exchange& exchange) {
  return exchange.aborted || exchange.connection->broken;
}

void ServeConnection(platform::Handle handle, RunRequestFn run) {
  Connection connection(handle);
  std::optional<Exchange> open;
  Drain drain = Drain::kWhatIsThere;
  std::uint16_t lastId = 0;  // the request whose body a closing connection drains to its end
  for (;;) {
    // Between requests a termination request closes the connection.
    if (!open && platform::TerminationRequested()) break;
    connection.idle = !open;
    Record record;
    if (!ReadRecord(connection, record)) break;
    if (record.requestId == kManagementId) {
      AnswerManagementRecord(connection, record);
      continue;
    }
    if (!open) {
      if (record.type != kBeginRequest) continue;  // for no open request
      std::optional<BeginRequestBody> begin = DecodeBeginRequestBody(record.content);
      if (!begin) {
        connection.broken = true;
        break;
      }
      const bool keep = (begin->flags & kKeepConnection) != 0;
      if (begin->role != kResponder) {
        SendEndRequest(connection, record.requestId, 0, kUnknownRole);
        if (keep) continue;
        drain = Drain::kToBodyEnd;
        lastId = record.requestId;
        break;
      }
      open.emplace(connection, record.requestId, keep);
      continue;
    }
    if (record.requestId != open->requestId) {
      if (record.type == kBeginRequest) RefuseSecondRequest(connection, record);
      continue;
    }
    if (!HandleRecordBeforeRun(*open, record, run)) continue;
    const bool keep = open->keepConnection;
    if (!open->bodyEnded) drain = Drain::kToBodyEnd;
    lastId = open->requestId;
    open.reset();
    if (!keep || connection.broken) break;
    drain = Drain::kWhatIsThere;
  }
  CloseConnection(connection, drain, lastId);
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

namespace {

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

int RunResponder(platform::Handle listener, RunRequestFn run) {
  platform::NoteTerminationRequests();
  const bool checked = HasVariable("FCGI_WEB_SERVER_ADDRS");
  const std::vector<std::string> allowed =
      checked ? ReadServerAddresses(platform::GetVariable("FCGI_WEB_SERVER_ADDRS")) : std::vector<std::string>();
  while (!platform::TerminationRequested()) {
    std::string failure;
    const platform::Handle connection = platform::AcceptConnection(listener, failure);
    if (connection == platform::kNoHandle) {
      if (failure.empty()) break;  // a termination request
      WriteErrorLine(failure);
      return 1;
    }
    if (checked && !IsPeerAllowed(platform::GetPeerAddress(connection), allowed)) {
      platform::CloseHandle(connection);  // nothing read, nothing answered
      continue;
    }
    ServeConnection(connection, run);
  }
  return 0;
}

}  // namespace fastcgi
