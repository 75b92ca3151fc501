// The escaping behind EscapeHtml and WriteLinePieces: & < > " written as
// HTML character references.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "word_scan.h"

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
// characters in one call, and each character's reference in one. With
// SSE2 the characters are found 16 bytes at a time; a text of 16 bytes or
// more ends on a block that overlaps the one before, with the bytes seen
// already masked off, so no load leaves the text.
template <typename Emit>
void EmitEscaped(std::string_view text, Emit emit) {
  const std::size_t n = text.size();
  std::size_t run = 0;  // where the plain run in hand starts
  auto emitRunAndReference = [&](std::size_t special) {
    if (special > run) emit(text.substr(run, special - run));
    emit(ReferenceFor(text[special]));
    run = special + 1;
  };
  std::size_t i = 0;
#ifdef WORD_SCAN_SSE2
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      for (std::uint32_t bits = word_scan::MatchHtmlSpecialBits16(text.data() + i); bits != 0; bits &= bits - 1) {
        emitRunAndReference(i + static_cast<std::size_t>(std::countr_zero(bits)));
      }
    }
    const std::size_t last = n - 16;
    for (std::uint32_t bits = word_scan::MatchHtmlSpecialBits16(text.data() + last) & (~0u << (i - last));
         bits != 0; bits &= bits - 1) {
      emitRunAndReference(last + static_cast<std::size_t>(std::countr_zero(bits)));
    }
    i = n;
  }
#endif
  for (; i < n; ++i) {
    if (!ReferenceFor(text[i]).empty()) emitRunAndReference(i);
  }
  if (run < n) emit(text.substr(run));
}
