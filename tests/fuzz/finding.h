// How a fuzz target reports a finding: the input shown byte for byte, what
// was expected and what came, then abort(), which libFuzzer records as a
// crash with the input saved beside it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "references.h"

// Printable bytes as they are, every other one as \xNN.
inline std::string Shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// A field list as (name, value) pairs.
inline std::string Listed(const std::vector<ReferenceField>& fields) {
  std::string out;
  for (const ReferenceField& field : fields) out += "(" + field.name + ", " + field.value + ") ";
  return out;
}

[[noreturn]] inline void ReportFinding(std::string_view what, std::string_view input,
                                       std::string_view expected, std::string_view actual) {
  std::fprintf(stderr, "\nFINDING: %.*s\n  input:    \"%s\"\n  expected: %s\n  actual:   %s\n",
               static_cast<int>(what.size()), what.data(), Shown(input).c_str(),
               Shown(expected).c_str(), Shown(actual).c_str());
  std::abort();
}
