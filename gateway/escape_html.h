// The escaping behind EscapeHtml and WriteLinePieces: & < > " written as
// HTML character references.
#pragma once

#include <cstddef>
#include <string_view>

// The reference each of & < > " is written as; empty for every other byte.
constexpr std::string_view ReferenceFor(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return {};
  }
}

// Hands text, escaped, to emit in order: each plain run between the four
// characters in one call, and each character's reference in one.
template <typename Emit>
void EmitEscaped(std::string_view text, Emit emit) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference = ReferenceFor(text[i]);
    if (reference.empty()) continue;
    if (i > run) emit(text.substr(run, i - run));
    emit(reference);
    run = i + 1;
  }
  if (run < text.size()) emit(text.substr(run));
}
