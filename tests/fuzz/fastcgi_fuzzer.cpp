// Whole FastCGI connections in process: ServeConnection over a fake
// connection fed the input, with a run that echoes its params and body.
// The answers must be the model's (expected_connection.cpp) event for
// event, every record written must be well formed, the run must be handed
// exactly the params and body the model reads, and the connection must be
// closed once and not used after. The header and name-value decoders are
// also held against their references on the raw input.
//
// Input: a byte of settings, a byte of mode, then what the server sends.
//   settings bits 0-2  the pieces the input arrives in: whole, 1, 2, 3, 8, 64, 1000, 65540
//            bits 3-5  the run's body reads: 1, 2, 3, 7, 100, 4096, 65536, 1 MiB
//            bit 6     the run hands its response over a byte at a time
//            bit 7     the run returns a negative status
//   mode bit 0  clear: the rest is the connection's bytes as they are;
//               set: the rest is records to frame, each a type byte, an id
//               byte and content, separated by \xfe\xff. Framed here, a
//               mutation inside a record's content (a pair copied, a name
//               changed) keeps every length right and reaches the decoders.
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../fake_platform.h"
#include "expected_connection.h"
#include "fastcgi_protocol.h"
#include "fastcgi_responder.h"
#include "finding.h"
#include "reference_fastcgi.h"

namespace {

const std::size_t kPieces[] = {0, 1, 2, 3, 8, 64, 1000, 65540};
const std::size_t kReads[] = {1, 2, 3, 7, 100, 4096, 65536, 1 << 20};

struct RunSettings {
  std::size_t readIndex = 0;
  std::size_t readSize = 1;
  bool byteAtATime = false;
  bool negative = false;
};

RunSettings settings;
std::vector<ExpectedRun> runs;

int EchoRun(fastcgi::Exchange& exchange, const std::vector<std::string>& params) {
  runs.push_back({params, ""});
  // Records are cut at the same places however the bytes are handed over.
  auto send = [&](const std::string& bytes) {
    if (!settings.byteAtATime) return fastcgi::SendResponse(exchange, bytes);
    for (char c : bytes) fastcgi::SendResponse(exchange, std::string_view(&c, 1));
  };
  for (const std::string& entry : params) send(entry + "\n");
  // A buffer of exactly the size read, kept from run to run, so an overrun
  // is AddressSanitizer's to see.
  static std::vector<char> buffers[std::size(kReads)];
  std::vector<char>& buffer = buffers[settings.readIndex];
  if (buffer.empty()) buffer.resize(settings.readSize);
  std::string& body = runs.back().body;
  for (;;) {
    const std::size_t n = fastcgi::ReadRequestBody(exchange, buffer.data(), settings.readSize);
    if (n > settings.readSize) {
      ReportFinding("a body read gave more than asked", "", std::to_string(settings.readSize), std::to_string(n));
    }
    if (n == 0) break;
    body.append(buffer.data(), n);
  }
  send(body);
  return FuzzRunStatus(params.size(), body.size(), settings.negative);
}

std::uint32_t Uint32At(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The output as events, each record checked on the way.
std::vector<ConnectionEvent> ReadAnswers(const std::string& output, std::string_view input) {
  auto fail = [&](std::string_view what, const std::string& detail) {
    ReportFinding(what, input, "well-formed records", detail);
  };
  const ReferenceFraming framing = ReferenceRecords(output);
  if (framing.cutOff) fail("the output ends inside a record", std::to_string(output.size()) + " bytes");
  std::vector<ConnectionEvent> events;
  bool streaming = false;  // STDOUT records of one request came, no END_REQUEST yet
  bool streamEnded = false;
  unsigned streamId = 0;
  std::string stream;
  for (const ReferenceRecord& record : framing.records) {
    const std::string where = "type " + std::to_string(record.type) + " id " + std::to_string(record.requestId);
    if (record.version != 1 || record.reserved != 0) fail("a header with a bad version or reserved byte", where);
    if ((record.content.size() + record.padding.size()) % 8 != 0 || record.padding.size() >= 8 ||
        record.padding != std::string(record.padding.size(), '\0')) {
      fail("padding not to a multiple of 8 with zeros", where);
    }
    switch (record.type) {
      case 6:  // STDOUT
        if (record.requestId == 0) fail("STDOUT for no request", where);
        if (streaming && record.requestId != streamId) fail("STDOUT for two requests at once", where);
        if (streamEnded) fail("STDOUT after its stream ended", where);
        streaming = true;
        streamId = record.requestId;
        if (record.content.empty()) streamEnded = true;
        stream += record.content;
        break;
      case 3: {  // END_REQUEST
        if (record.requestId == 0 || record.content.size() != 8 || record.content.substr(5) != std::string(3, '\0')) {
          fail("a malformed END_REQUEST", where);
        }
        const auto status = static_cast<std::int32_t>(Uint32At(record.content, 0));
        const auto protocolStatus = static_cast<unsigned char>(record.content[4]);
        if (protocolStatus != 0) {
          if (streaming && streamId == record.requestId) fail("a request refused while it answered", where);
          if (status != 0 || protocolStatus > 3) fail("a refusal with an app status or unknown status", where);
          events.push_back({ConnectionEvent::kRefused, record.requestId, 0, protocolStatus, ""});
          break;
        }
        if (streaming && streamId != record.requestId) fail("END_REQUEST for another request's STDOUT", where);
        events.push_back({streamEnded ? ConnectionEvent::kCompleted : ConnectionEvent::kAborted, record.requestId,
                          status, 0, stream});
        streaming = streamEnded = false;
        stream.clear();
        break;
      }
      case 10:  // GET_VALUES_RESULT
        if (record.requestId != 0 || !ReferencePairs(record.content)) fail("a malformed GET_VALUES_RESULT", where);
        events.push_back({ConnectionEvent::kValues, 0, 0, 0, record.content});
        break;
      case 11:  // UNKNOWN_TYPE
        if (record.requestId != 0 || record.content.size() != 8 || record.content.substr(1) != std::string(7, '\0')) {
          fail("a malformed UNKNOWN_TYPE", where);
        }
        events.push_back({ConnectionEvent::kUnknownType, 0, static_cast<unsigned char>(record.content[0]), 0, ""});
        break;
      default:
        fail("a record type a responder never sends", where);
    }
  }
  if (streaming) events.push_back({ConnectionEvent::kUnfinished, streamId, 0, 0, stream});
  return events;
}

// Records from the framed input mode: version 1, lengths and padding worked out here.
std::string FrameRecords(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t separator = text.find("\xfe\xff");
    std::string_view part = text.substr(0, separator);
    text.remove_prefix(separator == std::string_view::npos ? text.size() : separator + 2);
    if (part.size() < 2) continue;
    const auto type = static_cast<std::uint8_t>(part[0]);
    const auto id = static_cast<std::uint8_t>(part[1]);
    fastcgi::AppendRecord(out, type, id, part.substr(2, fastcgi::kLargestContent));
  }
  return out;
}

bool SameEvent(const ConnectionEvent& want, const ConnectionEvent& got) {
  if (want.kind != got.kind || want.requestId != got.requestId || want.number != got.number ||
      want.protocolStatus != got.protocolStatus) {
    return false;
  }
  // What went out before an abort or a break is some prefix of the bound.
  if (want.kind == ConnectionEvent::kAborted || want.kind == ConnectionEvent::kUnfinished) {
    return want.bytes.compare(0, got.bytes.size(), got.bytes) == 0 && got.bytes.size() <= want.bytes.size();
  }
  return want.bytes == got.bytes;
}

// Management answers come in order. Answers for requests come as each
// request becomes whole and runs, which depends on how the input arrived;
// so do the answers of requests under one id when the server reuses it
// before END_REQUEST. So those are compared as sets, id by id.
void CompareEvents(const std::vector<ConnectionEvent>& want, const std::vector<ConnectionEvent>& got,
                   std::string_view input) {
  std::map<unsigned, std::vector<const ConnectionEvent*>> wanted, gotten;
  for (const ConnectionEvent& event : want) wanted[event.requestId].push_back(&event);
  for (const ConnectionEvent& event : got) gotten[event.requestId].push_back(&event);
  auto order = [](const ConnectionEvent* a, const ConnectionEvent* b) {
    return std::tie(a->kind, a->number, a->protocolStatus, a->bytes) <
           std::tie(b->kind, b->number, b->protocolStatus, b->bytes);
  };
  for (auto& [id, events] : wanted) {
    if (id != 0) std::stable_sort(events.begin(), events.end(), order);
  }
  for (auto& [id, events] : gotten) {
    if (id != 0) std::stable_sort(events.begin(), events.end(), order);
  }
  for (const auto& [id, events] : wanted) {
    const std::vector<const ConnectionEvent*>& answered = gotten[id];
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i == answered.size()) ReportFinding("an answer missing", input, Described(*events[i]), "none");
      if (!SameEvent(*events[i], *answered[i])) {
        ReportFinding("a wrong answer", input, Described(*events[i]), Described(*answered[i]));
      }
    }
    if (answered.size() > events.size()) {
      ReportFinding("an answer too many", input, "no more", Described(*answered[events.size()]));
    }
  }
  for (const auto& [id, events] : gotten) {
    if (!wanted.count(id)) ReportFinding("an answer for a request never made", input, "none", Described(*events[0]));
  }
}

std::string ListedRuns(const std::vector<ExpectedRun>& list) {
  std::string out;
  for (const ExpectedRun& run : list) {
    out += "[";
    for (const std::string& entry : run.params) out += entry + "; ";
    out += "body " + std::to_string(run.body.size()) + " bytes: " + run.body.substr(0, 40) + "] ";
  }
  return out;
}

void CheckDecoders(const std::string& bytes) {
  if (bytes.size() >= 8) {
    const fastcgi::RecordHeader got = fastcgi::DecodeRecordHeader(bytes.data());
    const ReferenceRecord want = ReferenceHeader(bytes);
    const unsigned contentLength = static_cast<unsigned char>(bytes[4]) * 256u + static_cast<unsigned char>(bytes[5]);
    if (got.version != want.version || got.type != want.type || got.requestId != want.requestId ||
        got.contentLength != contentLength || got.paddingLength != static_cast<unsigned char>(bytes[6])) {
      ReportFinding("DecodeRecordHeader read a field wrong", bytes.substr(0, 8), "", "");
    }
  }
  const std::optional<std::vector<fastcgi::NameValue>> got = fastcgi::DecodeNameValuePairs(bytes);
  const std::optional<std::vector<ReferencePair>> want = ReferencePairs(bytes);
  if (got.has_value() != want.has_value()) {
    ReportFinding("DecodeNameValuePairs took or refused a stream the reference does not", bytes,
                  want ? "accepted" : "refused", got ? "accepted" : "refused");
  }
  if (!got) return;
  std::vector<ReferencePair> pairs;
  for (const fastcgi::NameValue& pair : *got) pairs.push_back({std::string(pair.name), std::string(pair.value)});
  if (pairs != *want) ReportFinding("DecodeNameValuePairs decoded differently", bytes, "", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const unsigned bits = size > 0 ? data[0] : 0;
  const unsigned mode = size > 1 ? data[1] : 0;
  const std::string_view rest = bytes.substr(size < 2 ? size : 2);
  CheckDecoders(std::string(rest));
  // Framing uses the encoder under test; the model reads the result with
  // the reference, so a wrong frame shows as a wrong answer all the same.
  const std::string input = (mode & 1) ? FrameRecords(rest) : std::string(rest);

  settings.readIndex = (bits >> 3) & 7;
  settings.readSize = kReads[settings.readIndex];
  settings.byteAtATime = (bits & 0x40) != 0;
  settings.negative = (bits & 0x80) != 0;
  runs.clear();
  ResetNetwork();
  FakeConnection connection;
  const std::size_t piece = kPieces[bits & 7];
  if (piece == 0) {
    connection.pieces.push_back(input);
  } else {
    for (std::size_t at = 0; at < input.size(); at += piece) connection.pieces.push_back(input.substr(at, piece));
  }
  network.connections.push_back(std::move(connection));
  fastcgi::ServeConnection(platform::AcceptWaitingConnection(kFakeListener).connection, EchoRun);

  const FakeConnection& served = network.connections[0];
  if (served.closes != 1 || served.usesAfterClose != 0) {
    ReportFinding("the connection was not closed once, or used after", bytes, "closed once, not used after",
                  std::to_string(served.closes) + " closes, " + std::to_string(served.usesAfterClose) + " uses after");
  }
  // A lingering close: the sending side shut once, after the last answer.
  if (served.shutdowns != 1 || served.outputAtShutdown != served.output.size()) {
    ReportFinding("the sending side was not shut once after the answer", bytes, "one shutdown after the answer",
                  std::to_string(served.shutdowns) + " shutdowns, " +
                      std::to_string(served.output.size() - served.outputAtShutdown) + " bytes written after");
  }
  const ExpectedConnection want = ExpectConnection(input, settings.negative);
  CompareEvents(want.events, ReadAnswers(served.output, bytes), bytes);
  if (runs != want.runs) ReportFinding("the run was handed the wrong request", bytes, ListedRuns(want.runs), ListedRuns(runs));
  return 0;
}
