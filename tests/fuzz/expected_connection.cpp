// The connection model as its rules read, one record at a time: requests
// open as they begin, take their params and body, and run, in the order
// they became whole, once the input is read.
#include "expected_connection.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "fastcgi_protocol.h"
#include "finding.h"
#include "reference_fastcgi.h"

namespace {

constexpr std::size_t kParamsBound = 1048576;
constexpr std::size_t kEarlyBodyBound = 1048576;

struct OpenRequest {
  unsigned id = 0;
  std::string params;
  std::vector<std::string> entries;
  bool paramsEnded = false;
  std::string body;
  bool bodyEnded = false;
  bool queued = false;
};

struct Model {
  ReferenceFraming framing;
  std::size_t at = 0;
  bool negativeStatus = false;
  ExpectedConnection expected;
  std::vector<OpenRequest> open;   // in the order they began
  std::vector<OpenRequest> queue;  // whole, in the order they became whole: they run in that order
  bool lastRequestBegun = false;   // one without KEEP_CONN began: no other after it

  void Add(ConnectionEvent::Kind kind, unsigned id, std::int64_t number, unsigned protocolStatus,
           std::string bytes) {
    expected.events.push_back({kind, id, number, protocolStatus, std::move(bytes)});
  }

  // A management record; false when it is malformed.
  bool Manage(const ReferenceRecord& record) {
    if (record.type != 9) {
      Add(ConnectionEvent::kUnknownType, 0, record.type, 0, "");
      return true;
    }
    std::optional<std::vector<ReferencePair>> asked = ReferencePairs(record.content);
    if (!asked) return false;
    // The names are the protocol's, stated once; the values are this model's.
    const std::string_view names[] = {fastcgi::kMaxConnsName, fastcgi::kMaxReqsName, fastcgi::kMpxsConnsName};
    const char* values[] = {"1024", "1024", "1"};
    bool given[] = {false, false, false};
    std::string result;
    for (const ReferencePair& pair : *asked) {
      for (int i = 0; i < 3; ++i) {
        if (pair.name == names[i] && !given[i]) {
          given[i] = true;
          const std::string name(names[i]);
          const std::string value = values[i];
          result += static_cast<char>(name.size());  // every name and value here is under 128 bytes
          result += static_cast<char>(value.size());
          result += name + value;
        }
      }
    }
    Add(ConnectionEvent::kValues, 0, 0, 0, result);
    return true;
  }

  // The open request of that id that still takes records.
  OpenRequest* Find(unsigned id) {
    for (auto r = open.rbegin(); r != open.rend(); ++r) {
      if (r->id == id) return r->paramsEnded && r->bodyEnded ? nullptr : &*r;
    }
    return nullptr;
  }

  void Remove(unsigned id) {
    for (auto r = open.begin(); r != open.end(); ++r) {
      if (r->id == id && !(r->paramsEnded && r->bodyEnded)) {
        open.erase(r);
        return;
      }
    }
  }

  void QueueIfWhole(OpenRequest& r) {
    if (r.paramsEnded && r.bodyEnded && !r.queued) {
      r.queued = true;
      queue.push_back(r);
    }
  }

  // One record; false when it is malformed and ends the input.
  bool Handle(const ReferenceRecord& record) {
    if (record.requestId == 0) return Manage(record);
    OpenRequest* r = Find(record.requestId);
    if (r == nullptr) {
      if (record.type != 1) return true;  // for no open request
      if (record.content.size() < 8) return false;
      if (lastRequestBegun) return true;
      const unsigned role = static_cast<unsigned char>(record.content[0]) * 256u +
                            static_cast<unsigned char>(record.content[1]);
      const bool keep = (static_cast<unsigned char>(record.content[2]) & 1) != 0;
      if (!keep) lastRequestBegun = true;
      if (role != 1) {
        Add(ConnectionEvent::kRefused, record.requestId, 0, 3, "");
        return true;
      }
      open.push_back({});
      open.back().id = record.requestId;
      return true;
    }
    switch (record.type) {
      case 4:
        if (r->paramsEnded) return true;
        if (record.content.empty()) {
          std::optional<std::vector<ReferencePair>> pairs = ReferencePairs(r->params);
          if (!pairs) return false;
          for (const ReferencePair& pair : *pairs) r->entries.push_back(pair.name + "=" + pair.value);
          r->paramsEnded = true;
          QueueIfWhole(*r);
        } else if (r->params.size() + record.content.size() > kParamsBound) {
          Add(ConnectionEvent::kRefused, r->id, 0, 2, "");
          Remove(r->id);
        } else {
          r->params += record.content;
        }
        return true;
      case 5:
        if (r->bodyEnded) return true;
        if (record.content.empty()) {
          r->bodyEnded = true;
          QueueIfWhole(*r);
        } else if (!r->paramsEnded && r->body.size() + record.content.size() > kEarlyBodyBound) {
          Add(ConnectionEvent::kRefused, r->id, 0, 2, "");
          Remove(r->id);
        } else {
          r->body += record.content;
        }
        return true;
      case 2:
        Add(ConnectionEvent::kAborted, r->id, 0, 0, "");
        Remove(r->id);
        return true;
      default:
        return true;
    }
  }

  // The last request has begun and every request is wholly in: nothing
  // after takes part.
  bool TakesNoMoreRecords() const {
    return lastRequestBegun &&
           std::all_of(open.begin(), open.end(), [](const OpenRequest& r) { return r.paramsEnded && r.bodyEnded; });
  }

  void Connection() {
    bool malformed = false;
    for (; at < framing.records.size() && !TakesNoMoreRecords(); ++at) {
      const ReferenceRecord& record = framing.records[at];
      if (record.version != 1 || !Handle(record)) {
        malformed = true;
        break;
      }
    }
    // The connection's clean end ends every body; a malformed record or a
    // record cut off by the end leaves only the requests already whole.
    if (!TakesNoMoreRecords() && !malformed && !framing.cutOff) {
      for (OpenRequest& r : open) {
        if (!r.paramsEnded) continue;
        r.bodyEnded = true;
        QueueIfWhole(r);
      }
    }
    for (const OpenRequest& r : queue) {
      expected.runs.push_back({r.entries, r.body});
      Add(ConnectionEvent::kCompleted, r.id, FuzzRunStatus(r.entries.size(), r.body.size(), negativeStatus), 0,
          FuzzRunParamsEcho(r.entries) + r.body);
    }
  }
};

}  // namespace

std::string FuzzRunParamsEcho(const std::vector<std::string>& params) {
  std::string echo;
  for (const std::string& entry : params) echo += entry + "\n";
  return echo;
}

std::int32_t FuzzRunStatus(std::size_t paramCount, std::size_t bodySize, bool negative) {
  const auto status = static_cast<std::int32_t>(paramCount * 1000 + bodySize % 1000);
  return negative ? -status - 1 : status;
}

ExpectedConnection ExpectConnection(const std::string& input, bool negativeStatus) {
  Model model;
  model.framing = ReferenceRecords(input);
  model.negativeStatus = negativeStatus;
  model.Connection();
  return model.expected;
}

std::string Described(const ConnectionEvent& event) {
  static const char* kinds[] = {"values", "unknown type", "refused", "completed", "aborted", "unfinished"};
  char head[128];
  std::snprintf(head, sizeof head, "%s id %u number %lld protocol status %u, %zu bytes: ", kinds[event.kind],
                event.requestId, static_cast<long long>(event.number), event.protocolStatus, event.bytes.size());
  return head + Shown(event.bytes.substr(0, 200));
}
