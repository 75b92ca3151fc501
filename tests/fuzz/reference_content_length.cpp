// The CONTENT_LENGTH reading: blanks and tabs, an optional sign, digits, an
// optional '.' and fraction, up to the first character that does not fit;
// no digits gives 0; rounded to the nearest whole number, a half to the even
// one; outside the signed 32-bit range it fails. Done on the digit texts
// themselves, so no arithmetic can overflow on the way.
#include <string>

#include "references.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
