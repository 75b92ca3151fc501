// The findings rules written out plainly, one rule after another, for the
// fuzz target to hold the layer to: copies and whole decodes where the
// layer only views and scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "findings.h"

struct ExpectedSeen {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const ExpectedSeen&) const = default;
};

struct ExpectedFinding {
  std::string id;
  findings::Level level;
  std::vector<ExpectedSeen> variables;
  bool operator==(const ExpectedFinding&) const = default;
};

std::vector<ExpectedFinding> ExpectedFindings(const std::vector<std::string>& entries, std::uint64_t bodyLength,
                                              bool fastcgi);
