// SplitFields as its steps read: k entries for k equals signs, then each
// entry from start to the first '&' after the next '=', names decoded
// before values.
#include <algorithm>
#include <string>
#include <vector>

#include "references.h"

namespace {

// The 1-based position of the first c in s at or after from; 0 when none.
std::size_t PositionOf(const std::string& s, char c, std::size_t from) {
  for (std::size_t p = std::max<std::size_t>(from, 1); p <= s.size(); ++p) {
    if (s[p - 1] == c) return p;
  }
  return 0;
}

// The characters at 1-based positions first to last; none when last < first.
std::string Characters(const std::string& s, std::size_t first, std::size_t last) {
  if (last < first) return std::string();
  return s.substr(first - 1, last - first + 1);
}

}  // namespace

bool ReferenceSplitFields(const std::string& text, std::vector<ReferenceField>& fields) {
  // 1.
  const std::size_t k = static_cast<std::size_t>(std::count(text.begin(), text.end(), '='));
  if (k == 0) return true;
  // 2. The list grows to last index u + k.
  const std::size_t u = fields.size() - 1;
  fields.resize(u + k + 1);
  // 3.
  std::size_t start = 1;
  for (std::size_t i = u + 1; i <= u + k; ++i) {
    std::size_t eq = PositionOf(text, '=', start);                     // 3.1
    if (eq == 0) break;
    std::optional<std::string> name = ReferenceUrlDecode(Characters(text, start, eq - 1));
    if (!name) return false;
    fields[i].name = *name;                                            // 3.2
    std::size_t amp = PositionOf(text, '&', eq);                       // 3.3
    if (amp == 0) amp = text.size() + 1;
    std::optional<std::string> value = ReferenceUrlDecode(Characters(text, eq + 1, amp - 1));
    if (!value) return false;
    fields[i].value = *value;                                          // 3.4
    start = amp + 1;                                                   // 3.5
  }
  return true;
}
