// Plain references for the FastCGI responder's tests and fuzz target:
// records and name-value pairs read byte by byte as the protocol lays them
// out, sharing no code with gateway/fastcgi_protocol.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ReferenceRecord {
  unsigned version = 0;
  unsigned type = 0;
  unsigned requestId = 0;
  unsigned reserved = 0;
  std::string content;
  std::string padding;
};

struct ReferenceFraming {
  std::vector<ReferenceRecord> records;  // every whole record, in order, whatever its version
  bool cutOff = false;                   // bytes after the last whole record that make no record
};

// The first eight bytes of text as a header, content and padding left empty.
ReferenceRecord ReferenceHeader(const std::string& text);

ReferenceFraming ReferenceRecords(const std::string& bytes);

struct ReferencePair {
  std::string name;
  std::string value;
  bool operator==(const ReferencePair&) const = default;
};

// The pairs of a whole stream, or nothing when a length or the bytes it
// names run past the end.
std::optional<std::vector<ReferencePair>> ReferencePairs(const std::string& stream);
