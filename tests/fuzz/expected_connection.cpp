// The connection model as its rules read, one record at a time: idle, then
// collecting a request's params, then running it while its body is read.
#include "expected_connection.h"

#include <cstdio>
#include <optional>

#include "finding.h"
#include "reference_fastcgi.h"

namespace {

constexpr std::size_t kParamsBound = 1048576;
constexpr std::size_t kEarlyBodyBound = 1048576;

enum class Next { kRecord, kEnd, kMalformed };

struct Model {
  ReferenceFraming framing;
  std::size_t at = 0;
  bool negativeStatus = false;
  ExpectedConnection expected;

  // The next record; a version other than 1 or a cut-off tail is malformed.
  Next Take(ReferenceRecord& record) {
    if (at == framing.records.size()) return framing.cutOff ? Next::kMalformed : Next::kEnd;
    record = framing.records[at++];
    return record.version == 1 ? Next::kRecord : Next::kMalformed;
  }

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
    const char* names[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
    const char* values[] = {"1", "1", "0"};
    bool given[] = {false, false, false};
    std::string result;
    for (const ReferencePair& pair : *asked) {
      for (int i = 0; i < 3; ++i) {
        if (pair.name == names[i] && !given[i]) {
          given[i] = true;
          const std::string name = names[i];
          result += static_cast<char>(name.size());  // every name here is under 128 bytes
          result += static_cast<char>(1);
          result += name + values[i];
        }
      }
    }
    Add(ConnectionEvent::kValues, 0, 0, 0, result);
    return true;
  }

  // Runs the open request: false when the connection broke in it.
  bool Run(unsigned id, const std::vector<std::string>& params, std::string body, bool bodyEnded) {
    bool aborted = false;
    bool broken = false;
    while (!bodyEnded) {
      ReferenceRecord record;
      const Next next = Take(record);
      if (next == Next::kEnd) break;
      if (next == Next::kMalformed) {
        broken = true;
        break;
      }
      if (record.requestId == 0) {
        if (!Manage(record)) {
          broken = true;
          break;
        }
      } else if (record.requestId != id) {
        if (record.type == 1) {
          if (record.content.size() < 8) {
            broken = true;
            break;
          }
          Add(ConnectionEvent::kRefused, record.requestId, 0, 1, "");
        }
      } else if (record.type == 5) {
        if (record.content.empty()) bodyEnded = true;
        body += record.content;
      } else if (record.type == 2) {
        aborted = true;
        break;
      }
    }
    expected.runs.push_back({params, body});
    const std::string echo = FuzzRunParamsEcho(params);
    const std::int32_t status = FuzzRunStatus(params.size(), body.size(), negativeStatus);
    if (broken) {
      Add(ConnectionEvent::kUnfinished, id, 0, 0, echo);
      return false;
    }
    if (aborted) {
      Add(ConnectionEvent::kAborted, id, status, 0, echo);
    } else {
      Add(ConnectionEvent::kCompleted, id, status, 0, echo + body);
    }
    return true;
  }

  // Reads one request from its BEGIN_REQUEST to its end: false when the
  // connection is done after it.
  bool Request(unsigned id, bool keep) {
    std::string params;
    std::string body;
    bool bodyEnded = false;
    for (;;) {
      ReferenceRecord record;
      if (Take(record) != Next::kRecord) return false;
      if (record.requestId == 0) {
        if (!Manage(record)) return false;
        continue;
      }
      if (record.requestId != id) {
        if (record.type == 1) {
          if (record.content.size() < 8) return false;
          Add(ConnectionEvent::kRefused, record.requestId, 0, 1, "");
        }
        continue;
      }
      if (record.type == 4 && record.content.empty()) {
        std::optional<std::vector<ReferencePair>> pairs = ReferencePairs(params);
        if (!pairs) return false;
        std::vector<std::string> entries;
        for (const ReferencePair& pair : *pairs) entries.push_back(pair.name + "=" + pair.value);
        return Run(id, entries, body, bodyEnded) && keep;
      }
      if (record.type == 4) {
        if (params.size() + record.content.size() > kParamsBound) {
          Add(ConnectionEvent::kRefused, id, 0, 2, "");
          return keep;
        }
        params += record.content;
      } else if (record.type == 5 && !bodyEnded) {
        if (record.content.empty()) {
          bodyEnded = true;
        } else if (body.size() + record.content.size() > kEarlyBodyBound) {
          Add(ConnectionEvent::kRefused, id, 0, 2, "");
          return keep;
        } else {
          body += record.content;
        }
      } else if (record.type == 2) {
        Add(ConnectionEvent::kAborted, id, 0, 0, "");
        return keep;
      }
    }
  }

  void Connection() {
    for (;;) {
      ReferenceRecord record;
      if (Take(record) != Next::kRecord) return;
      if (record.requestId == 0) {
        if (!Manage(record)) return;
        continue;
      }
      if (record.type != 1) continue;
      if (record.content.size() < 8) return;
      const unsigned role = static_cast<unsigned char>(record.content[0]) * 256u +
                            static_cast<unsigned char>(record.content[1]);
      const bool keep = (static_cast<unsigned char>(record.content[2]) & 1) != 0;
      if (role != 1) {
        Add(ConnectionEvent::kRefused, record.requestId, 0, 3, "");
        if (!keep) return;
        continue;
      }
      if (!Request(record.requestId, keep)) return;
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
