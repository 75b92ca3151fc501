// The findings: what is wrong with what the web server handed the program,
// told from the request's entries alone. Pure functions over the bytes that
// came; no OS call, nothing copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace findings {

// error: the setup is broken or unsafe; warning: likely wrong; note: worth knowing.
enum class Level { kError, kWarning, kNote };

// A variable a finding concerns, as it came.
struct Seen {
  std::string_view name;
  std::optional<std::string_view> value;  // nullopt: not set
};

struct Finding {
  std::string_view id;         // stable, lower-case with hyphens
  Level level;
  std::vector<Seen> variables;
  std::string_view text;       // one sentence: what is wrong
  std::string_view remedy;     // one sentence: the remedy
  std::string_view directive;  // the answering server's own directive for it, or ""
  std::string_view source;     // where the rule comes from
};

struct Request {
  std::span<const std::string_view> entries;  // in order, as passed: NAME=value, or without '='
  std::uint64_t bodyLength = 0;               // body bytes that came
  bool fastcgi = false;
};

// Every finding, in the table's order. The views point into the entries and
// into static text. A variable the rules read takes the value of the first
// entry of its name that has an '=', as getenv finds it.
std::vector<Finding> FindProblems(const Request& request);

// "error", "warning", "note".
std::string_view NameLevel(Level level);

}  // namespace findings
