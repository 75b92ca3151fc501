// Form text decoding.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// text with each '+' made a blank and each %X or %XX escape decoded; plus
// signs go first, and a decoded character is never read again.
// Raises InvalidUrlData when a '%' is not followed by a hexadecimal digit.
std::string UrlDecode(std::string_view text);

}  // namespace gateway
