// Text as a line of a log may show it.
#include <string>
#include <string_view>

#include "log_text.h"

namespace gateway {

void AppendForLog(std::string& line, std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      line.push_back(c);
    } else {
      line.append("\\x");
      line.push_back(kDigits[byte >> 4]);
      line.push_back(kDigits[byte & 15]);
    }
  }
}

}  // namespace gateway
