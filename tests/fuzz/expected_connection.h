// A model of one FastCGI connection for the fuzz target: from the bytes a
// server sends, what the responder must answer and what the run must be
// handed, worked out record by record on the reference framing.
//
// Answers are compared as events, not bytes, so where the response is cut
// into records and when held bytes go out is left to the responder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ConnectionEvent {
  enum Kind {
    kValues,       // GET_VALUES_RESULT; bytes: its content
    kUnknownType,  // UNKNOWN_TYPE; number: the type
    kRefused,      // END_REQUEST with a protocol status other than REQUEST_COMPLETE
    kCompleted,    // the whole response, its empty STDOUT, END_REQUEST; bytes: the response
    kAborted,      // END_REQUEST without the STDOUT end; bytes: what went out first, at most
                   // (the model gives the bound, a prefix of it must come)
    kUnfinished,   // STDOUT with no END_REQUEST, the connection broken; as kAborted, and
                   // missing altogether when nothing went out
  };
  Kind kind = kValues;
  unsigned requestId = 0;
  std::int64_t number = 0;  // the app status, or the type of kUnknownType
  unsigned protocolStatus = 0;
  std::string bytes;
};

struct ExpectedRun {
  std::vector<std::string> params;
  std::string body;
  bool operator==(const ExpectedRun&) const = default;
};

struct ExpectedConnection {
  std::vector<ConnectionEvent> events;
  std::vector<ExpectedRun> runs;
};

// What the fuzz target's run writes before reading the body: each entry and
// a line feed. After the body it writes the body.
std::string FuzzRunParamsEcho(const std::vector<std::string>& params);

// The status the fuzz target's run returns.
std::int32_t FuzzRunStatus(std::size_t paramCount, std::size_t bodySize, bool negative);

ExpectedConnection ExpectConnection(const std::string& input, bool negativeStatus);

// An event as a line of text, for a finding.
std::string Described(const ConnectionEvent& event);
