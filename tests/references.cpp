// The references of references.h, each written as its rules read.
#include "references.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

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

bool IsHexText(const std::string& h) {
  if (h.empty() || h.size() > 2) return false;
  for (char c : h) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Plus signs become blanks over the whole text first; then each '%' is
// replaced by the character its one or two digits name, the digits are
// removed, and the search goes on after the character produced.
std::optional<std::string> ReferenceUrlDecode(const std::string& text) {
  if (text.empty()) return std::string();
  std::string s = text;
  // Every plus sign, before any escape is read.
  for (std::size_t p = PositionOf(s, '+', 1); p != 0; p = PositionOf(s, '+', p + 1)) s[p - 1] = ' ';
  // Then the escapes, left to right.
  for (std::size_t p = PositionOf(s, '%', 1); p != 0; p = PositionOf(s, '%', p + 1)) {
    // The one or two characters after the '%' must all be hexadecimal
    // digits; anything else, or nothing, is a malformed escape.
    std::string h = s.substr(p, 2);
    if (!IsHexText(h)) return std::nullopt;
    // The '%' becomes the character they name, and they are taken out; the
    // search goes on after that character, which is never read again.
    s[p - 1] = static_cast<char>(std::stoi(h, nullptr, 16));
    s = Characters(s, 1, p) + Characters(s, p + 3, s.size());
  }
  return s;
}

// k entries for k equals signs, then each entry from start to the first '&'
// after the next '=', names decoded before values; a segment without an '='
// of its own fronts the next entry's name.
bool ReferenceSplitFields(const std::string& text, std::vector<ReferenceField>& fields) {
  const std::size_t k = static_cast<std::size_t>(std::count(text.begin(), text.end(), '='));
  if (k == 0) return true;
  // The list grows by k entries at once, all empty.
  const std::size_t last = fields.size() - 1;
  fields.resize(last + k + 1);
  std::size_t start = 1;
  for (std::size_t i = last + 1; i <= last + k; ++i) {
    // The name runs from start up to the next '='; no '=' left ends the text.
    std::size_t eq = PositionOf(text, '=', start);
    if (eq == 0) break;
    std::optional<std::string> name = ReferenceUrlDecode(Characters(text, start, eq - 1));
    if (!name) return false;
    fields[i].name = *name;
    // The value runs from after the '=' up to the next '&', or to the end.
    std::size_t amp = PositionOf(text, '&', eq);
    if (amp == 0) amp = text.size() + 1;
    std::optional<std::string> value = ReferenceUrlDecode(Characters(text, eq + 1, amp - 1));
    if (!value) return false;
    fields[i].value = *value;
    // The next entry starts after that '&'.
    start = amp + 1;
  }
  return true;
}

// Blanks and tabs, an optional sign, digits, an optional '.' and fraction,
// up to the first character that does not fit; no digits gives 0; rounded
// to the nearest whole number, a half to the even one; outside the signed
// 32-bit range it fails. Done on the digit texts themselves, so no
// arithmetic can overflow on the way.
std::optional<std::int32_t> ReferenceContentLength(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string whole;
  while (i < text.size() && IsDigit(text[i])) whole += text[i++];
  std::string fraction;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) fraction += text[i++];
  }

  // The whole part without leading zeros; more than ten digits is out of
  // range whatever the fraction.
  std::size_t significant = whole.find_first_not_of('0');
  whole = significant == std::string::npos ? std::string() : whole.substr(significant);
  if (whole.size() > 10) return std::nullopt;
  std::int64_t magnitude = whole.empty() ? 0 : std::stoll(whole);

  // The fraction against one half, as digit texts of one length.
  std::string half = "5";
  if (fraction.size() < half.size()) fraction.resize(half.size(), '0');
  half.resize(fraction.size(), '0');
  int order = fraction.compare(half);
  if (order > 0 || (order == 0 && magnitude % 2 == 1)) magnitude += 1;

  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}
