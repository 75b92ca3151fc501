// The references of references.h, each written as its rules read.
#include "references.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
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

namespace {

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || !std::isalnum(byte)) {
      if (std::string("!#$%&'*+-.^_`|~").find(c) == std::string::npos) return false;
    }
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  std::size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// The pieces of text between the separators that stand outside quoted
// strings; nothing when a quoted string does not end or holds a control
// byte.
std::optional<std::vector<std::string>> SplitOutsideQuotes(const std::string& text, char separator) {
  std::vector<std::string> pieces(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (quoted) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
      if (c == '\\') {
        if (i + 1 == text.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next < 0x20 && next != '\t') || next == 0x7f) return std::nullopt;
        pieces.back() += text.substr(i, 2);
        ++i;
        continue;
      }
      if (c == '"') quoted = false;
      pieces.back() += text[i];
    } else if (text[i] == separator) {
      pieces.emplace_back();
    } else {
      if (c == '"') quoted = true;
      pieces.back() += text[i];
    }
  }
  if (quoted) return std::nullopt;
  return pieces;
}

// The q-value in thousandths, or nothing.
std::optional<int> ReferenceQuality(const std::string& text) {
  if (text == "0" || text == "1") return (text[0] - '0') * 1000;
  if (text.size() < 2 || text.size() > 5 || text[1] != '.') return std::nullopt;
  std::string digits = text.substr(2);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (digits.size() < 3) digits += '0';
  const int value = (text[0] - '0') * 1000 + std::stoi(digits);
  if ((text[0] != '0' && text[0] != '1') || value > 1000) return std::nullopt;
  return value;
}

}  // namespace

bool ReferencePrefersJson(const std::string& accept) {
  const auto elements = SplitOutsideQuotes(accept, ',');
  if (!elements) return false;
  // For each of the two types, the best specificity seen and its q.
  int best[2] = {0, 0};
  int quality[2] = {0, 0};
  const char* wanted[2][2] = {{"application", "json"}, {"text", "html"}};
  for (const std::string& element : *elements) {
    if (Trimmed(element).empty()) continue;
    const auto parts = SplitOutsideQuotes(element, ';');
    if (!parts) return false;
    const std::string range = LowerCase(Trimmed((*parts)[0]));
    const std::size_t slash = range.find('/');
    if (slash == std::string::npos) return false;
    const std::string type = range.substr(0, slash);
    const std::string subtype = range.substr(slash + 1);
    if (!IsToken(type) || !IsToken(subtype) || (type == "*" && subtype != "*")) return false;
    int q = 1000;
    bool weighted = false;
    for (std::size_t k = 1; k < parts->size(); ++k) {
      const std::string parameter = Trimmed((*parts)[k]);
      if (parameter.empty()) continue;  // nothing between two semicolons, or after the last
      const std::size_t equals = parameter.find('=');
      if (equals == std::string::npos) return false;
      const std::string name = parameter.substr(0, equals);
      const std::string value = parameter.substr(equals + 1);
      if (!IsToken(name)) return false;
      if (!weighted && LowerCase(name) == "q") {
        const std::optional<int> read = ReferenceQuality(value);
        if (!read) return false;
        q = *read;
        weighted = true;
      } else if (!IsToken(value) && !(value.size() >= 2 && value.front() == '"' && value.back() == '"')) {
        return false;
      }
    }
    for (int t = 0; t < 2; ++t) {
      int specificity = 0;
      if (type == "*") specificity = 1;
      else if (type == wanted[t][0] && subtype == "*") specificity = 2;
      else if (type == wanted[t][0] && subtype == wanted[t][1]) specificity = 3;
      if (specificity == 0 || specificity < best[t]) continue;
      if (specificity > best[t] || q > quality[t]) quality[t] = q;
      best[t] = specificity;
    }
  }
  // JSON must be acceptable; then (q, specificity) against HTML's, q first.
  if (quality[0] == 0) return false;
  return std::make_pair(quality[0], best[0]) > std::make_pair(quality[1], best[1]);
}
