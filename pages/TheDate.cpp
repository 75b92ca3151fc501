// The page module: the environment listing, headed by the server software,
// as HTML or, for a client that prefers it, as JSON.
#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway.h"

namespace {

// The counter is 16 bits wide: an environment too long for it ends in the
// overflow failure, not in a listing that stops short. Calls list for each
// entry, counted from 1.
template <typename List>
void ListEnvironment(List list) {
  std::int16_t n = 0;
  for (;;) {
    if (n == INT16_MAX) RaiseArithmeticOverflow();
    ++n;
    std::optional<std::string_view> entry = GetEnvironmentEntry(static_cast<std::size_t>(n));
    if (!entry) break;
    list(n, *entry);
  }
}

// Runs the counter over the whole environment, listing nothing, so its
// overflow comes before the first byte of a page: the JSON document goes
// out whole or not at all, where the HTML page, past the holding bound,
// shows its listing up to the overflow.
void CountEnvironment() {
  ListEnvironment([](std::int16_t, std::string_view) {});
}

void RenderHtml() {
  WritePageStart("CGI");
  WriteLine("<Center><H2>Vellamor</H2></Center>");
  WriteLine("<hr>");
  WriteLinePieces({{"<H2>Environment variables sent by "}, {request.serverSoftware, true}, {"</H2>"}});
  ListEnvironment([](std::int16_t, std::string_view entry) { WriteLinePieces({{entry, true}, {"<br>"}}); });
  WriteLine("<br>");
  WritePageEnd();
}

// One object: the server software, the environment's entries in order,
// each split at its first '=' ("value" is null for an entry without one,
// and only there), and the decoded form fields; one entry to a line.
void RenderJson() {
  CountEnvironment();
  WriteNegotiatedPageStart("application/json");
  WriteJsonPieces({{"{"}, {request.serverSoftware, "server_software"}, {",\r\n\"environment\":["}});
  ListEnvironment([](std::int16_t n, std::string_view entry) {
    const std::string_view start = n == 1 ? "\r\n{" : ",\r\n{";
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      WriteJsonPieces({{start}, {entry, "name"}, {",\"value\":null}"}});
    } else {
      WriteJsonPieces({{start}, {entry.substr(0, equals), "name"}, {","}, {entry.substr(equals + 1), "value"},
                       {"}"}});
    }
  });
  WriteJsonPieces({{"\r\n],\r\n\"fields\":["}});
  // Entry 0 is the gateway's placeholder, not a field.
  for (std::size_t i = 1; i < request.fields.size(); ++i) {
    const FormField& field = request.fields[i];
    WriteJsonPieces({{i == 1 ? "\r\n{" : ",\r\n{"}, {field.name, "name"}, {","}, {field.value, "value"}, {"}"}});
  }
  WriteJsonPieces({{"\r\n]}\r\n"}});
}

}  // namespace

void RenderPage() {
  if (PrefersJson(request.httpAccept)) RenderJson();
  else RenderHtml();
}
