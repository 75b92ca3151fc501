// UrlDecode: form-encoded text to plain text, in one pass.
#include <string>
#include <string_view>

#include "gateway.h"

namespace {

// The value of a hexadecimal digit, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result is that of turning every '+' into a blank first and then
// decoding each escape in turn, left to right, never reading a decoded
// character again. One pass gives it: an escape's digits are taken from the
// text as it stands, and a '+' among them is a blank by then, which is no
// digit, so "%4+" is malformed.
std::string UrlDecode(std::string_view text) {
  std::string s;
  if (text.empty()) return s;
  s.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '+') {
      s.push_back(' ');
      ++i;
    } else if (c != '%') {
      s.push_back(c);
      ++i;
    } else {
      int high = i + 1 < n ? HexValue(text[i + 1]) : -1;
      if (high < 0) RaiseInvalidUrlData();
      if (i + 2 >= n) {  // one digit, then the end of the text
        s.push_back(static_cast<char>(high));
        break;
      }
      int low = HexValue(text[i + 2]);
      if (low < 0) RaiseInvalidUrlData();
      s.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    }
  }
  return s;
}
