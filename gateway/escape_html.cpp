// EscapeHtml: text with the four characters HTML gives meaning to written
// as character references.
#include <string>
#include <string_view>

#include "gateway.h"

namespace {

// The reference each of & < > " is written as; empty for every other byte.
std::string_view ReferenceFor(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return {};
  }
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // The plain runs between references go over in one append each.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference = ReferenceFor(text[i]);
    if (reference.empty()) continue;
    escaped.append(text.data() + run, i - run);
    escaped.append(reference);
    run = i + 1;
  }
  escaped.append(text.data() + run, text.size() - run);
  return escaped;
}
