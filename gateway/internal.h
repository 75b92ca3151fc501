// Procedures shared inside the gateway and kept from page modules.
#pragma once

#include <string_view>

// The CGI header block opened by the given status line, then the start of
// the HTML document with the given title.
void WriteHeaderAndHead(std::string_view status, std::string_view title);
