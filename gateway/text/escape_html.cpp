// EscapeHtml: text with the four characters HTML gives meaning to written
// as character references.
#include "escape_html.h"

#include <string>
#include <string_view>

#include "gateway.h"

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  gateway::EmitEscaped(text, [&escaped](std::string_view piece) { escaped.append(piece); });
  return escaped;
}
