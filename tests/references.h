// Plain, slow references for the unit tests and the fuzz targets to hold
// the gateway against. Each follows its rules literally, one step at a time,
// with 1-based positions, and shares no code with the gateway: a fault must
// be made twice, in two different shapes, to pass unnoticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The decoded text, or nothing for a malformed escape. Quadratic in the
// number of escapes: keep texts given to it short.
std::optional<std::string> ReferenceUrlDecode(const std::string& text);

struct ReferenceField {
  std::string name;
  std::string value;
  bool operator==(const ReferenceField&) const = default;
};

// Appends the entries of text to fields; false when a malformed escape
// stopped it, with the entries filled so far kept.
bool ReferenceSplitFields(const std::string& text, std::vector<ReferenceField>& fields);

// The CONTENT_LENGTH value, or nothing when it leaves the signed 32-bit range.
std::optional<std::int32_t> ReferenceContentLength(const std::string& text);

// Whether an Accept header ranks application/json strictly above
// text/html, by q and then by the specificity of the ranges that gave
// those q; false for a header that does not parse.
bool ReferencePrefersJson(const std::string& accept);
