// The JSON form of a text: whether it can go as a JSON string, the text
// escaped as a JSON string requires, and the base64 of bytes that cannot.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "word_scan.h"

namespace escape_json {

// The escape of each byte below 0x20, of '"' and of '\\'; the short forms
// where JSON has one.
constexpr std::array<std::string_view, 32> kControlEscapes = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

constexpr std::string_view EscapeFor(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20) return kControlEscapes[byte];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return {};
}

// Whether the bytes from i on are UTF-8 a JSON string may carry to any
// reader: no stray continuation byte, no overlong form, no surrogate,
// nothing past U+10FFFF, no sequence cut off, and no noncharacter
// (U+FDD0 to U+FDEF, and the last two code points of every plane), which
// interoperable JSON leaves out.
inline bool IsStringTextFrom(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continues = [&](std::size_t k) { return k < n && (at(k) & 0xc0) == 0x80; };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      if (!continues(i + 1)) return false;
      i += 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      if (!continues(i + 1) || !continues(i + 2)) return false;
      const unsigned char second = at(i + 1);
      if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f)) return false;
      const unsigned char third = at(i + 2);
      if (lead == 0xef && ((second == 0xb7 && third >= 0x90 && third <= 0xaf) || (second == 0xbf && third >= 0xbe))) {
        return false;  // U+FDD0 to U+FDEF, U+FFFE, U+FFFF
      }
      i += 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      if (!continues(i + 1) || !continues(i + 2) || !continues(i + 3)) return false;
      const unsigned char second = at(i + 1);
      if ((lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) return false;
      if ((second & 0x0f) == 0x0f && at(i + 2) == 0xbf && at(i + 3) >= 0xbe) return false;  // U+xFFFE, U+xFFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Whether text can go as a JSON string (IsStringTextFrom). ASCII, the
// usual case, is passed over 16 bytes at a time; from the first block past
// ASCII on, byte by byte.
inline bool IsStringText(std::string_view text) {
  std::size_t i = 0;
#ifdef WORD_SCAN_SSE2
  for (; i + 16 <= text.size(); i += 16) {
    if (word_scan::MatchHighBits16(text.data() + i) != 0) break;
  }
#endif
  return IsStringTextFrom(text, i);
}

// Hands text, escaped as a JSON string's contents, to emit in order: each
// run that needs no escape in one call, each escape in one.
template <typename Emit>
void EmitJsonEscaped(std::string_view text, Emit emit) {
  word_scan::EmitReplacing<word_scan::Specials::kJson>(text, EscapeFor, emit);
}

// Hands the base64 of text (the standard alphabet, padded with '=') to
// emit, in pieces of at most 64 characters.
template <typename Emit>
void EmitBase64(std::string_view text, Emit emit) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char piece[64];
  std::size_t filled = 0;
  auto at = [&text](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  std::size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    piece[filled++] = kAlphabet[group >> 18];
    piece[filled++] = kAlphabet[(group >> 12) & 63];
    piece[filled++] = kAlphabet[(group >> 6) & 63];
    piece[filled++] = kAlphabet[group & 63];
    if (filled == sizeof piece) {
      emit(std::string_view(piece, filled));
      filled = 0;
    }
  }
  const std::size_t left = text.size() - i;
  if (left > 0) {
    const std::uint32_t group = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    piece[filled++] = kAlphabet[group >> 18];
    piece[filled++] = kAlphabet[(group >> 12) & 63];
    piece[filled++] = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    piece[filled++] = '=';
  }
  if (filled > 0) emit(std::string_view(piece, filled));
}

}  // namespace escape_json
