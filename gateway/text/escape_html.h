// The escaping behind EscapeHtml and WriteLinePieces: & < > " written as
// HTML character references.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "word_scan.h"

namespace gateway {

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
  word_scan::EmitReplacing<word_scan::Specials::kHtml>(text, ReferenceFor, emit);
}

}  // namespace gateway
