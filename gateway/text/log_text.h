// Text as a line of a log may show it, whatever bytes a request carried.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// Appends text as a line of the error log may show it: printable ASCII as
// it is, a backslash and every other byte as \xHH.
void AppendForLog(std::string& line, std::string_view text);

}  // namespace gateway
