// Finds markup in a response that the page did not write itself.
#pragma once

#include <cstddef>
#include <string_view>

// The offset of the first '<', '>', '"' or '&' that is not part of one of
// the pages' own tags or of a character reference; npos when there is none.
std::size_t FindStrayMarkup(std::string_view response, std::string_view adminAddress);
