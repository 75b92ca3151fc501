// UrlDecode as its steps read: plus signs become blanks over the whole text
// first; then each '%' is replaced by the character its one or two digits
// name, the digits are removed, and the search goes on after the character
// produced. Quadratic, and meant to be.
#include <cctype>
#include <string>

#include "references.h"

namespace {

// The 1-based position of the first c in s at or after from; 0 when none.
std::size_t PositionOf(const std::string& s, char c, std::size_t from) {
  for (std::size_t p = from; p <= s.size(); ++p) {
    if (s[p - 1] == c) return p;
  }
  return 0;
}

bool IsHexText(const std::string& h) {
  if (h.empty() || h.size() > 2) return false;
  for (char c : h) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReferenceUrlDecode(const std::string& text) {
  // 1. An empty text decodes to an empty one.
  if (text.empty()) return std::string();
  // 2. A working copy.
  std::string s = text;
  // 3. Plus signs, all of them, before any escape is read.
  std::size_t p = 0;
  for (;;) {
    p = PositionOf(s, '+', p + 1);
    if (p == 0) break;
    s[p - 1] = ' ';
  }
  // 4. Escapes.
  p = 0;
  for (;;) {
    p = PositionOf(s, '%', p + 1);                       // 4.1
    if (p == 0) break;
    std::string h = s.substr(p, 2);                      // 4.2: positions p + 1 and p + 2
    if (!IsHexText(h)) return std::nullopt;              // 4.3, and 5: malformed
    int code = std::stoi(h, nullptr, 16);
    s[p - 1] = static_cast<char>(code);                  // 4.4
    std::string rest = p + 2 < s.size() ? s.substr(p + 2) : std::string();
    s = s.substr(0, p) + rest;                           // 4.5: first p, then from p + 3
    // 4.6: the next search starts at p + 1.
  }
  // 6.
  return s;
}
