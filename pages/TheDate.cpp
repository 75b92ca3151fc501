// The page module: the environment listing, headed by the server software.
#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway.h"

void RenderPage() {
  WritePageStart("CGI");
  WriteLine("<Center><H2>Vellamor</H2></Center>");
  WriteLine("<hr>");
  WriteLinePieces({{"<H2>Environment variables sent by "}, {request.serverSoftware, true}, {"</H2>"}});

  // The counter is 16 bits wide: an environment too long for it ends in
  // the overflow failure, not in a listing that stops short.
  std::int16_t n = 0;
  for (;;) {
    if (n == INT16_MAX) RaiseArithmeticOverflow();
    ++n;
    std::optional<std::string_view> entry = GetEnvironmentEntry(static_cast<std::size_t>(n));
    if (!entry) break;
    WriteLinePieces({{*entry, true}, {"<br>"}});
  }

  WriteLine("<br>");
  WritePageEnd();
}
