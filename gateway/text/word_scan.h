// Scanning text 16 bytes at a time with SSE2 where the compiler targets it
// (every x86-64), and a plain byte loop everywhere else. ENVPAGE_PLAIN_SCAN
// (WORD_SCAN_PLAIN) forces the byte loop, so that path is built and tested
// on x86-64 too. Both paths give the same result.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(WORD_SCAN_PLAIN)
#include <emmintrin.h>
#define WORD_SCAN_SSE2 1
#endif

namespace word_scan {

#ifdef WORD_SCAN_SSE2
// Bit k set when byte k of the 64 bytes at p equals c: the text's first
// byte is the lowest bit, so the first match is the lowest set bit.
inline std::uint64_t MatchBits64(const char* p, char c) {
  const __m128i needle = _mm_set1_epi8(c);
  std::uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
    bits |= static_cast<std::uint64_t>(mask) << (16 * k);
  }
  return bits;
}

// Bit k set when byte k of the 16 bytes at p is one of & < > ", the
// characters HTML escaping replaces.
inline std::uint32_t MatchHtmlSpecialBits16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i any = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(any));
}

// Bit k set when byte k of the 16 bytes at p is one JSON must escape in a
// string: a control character below 0x20, '"' or '\\'.
inline std::uint32_t MatchJsonSpecialBits16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i any = _mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(any));
}

// Bit k set when byte k of the 16 bytes at p is past ASCII (0x80 or more).
inline std::uint32_t MatchHighBits16(const char* p) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Copies 16 bytes from from to to with each '+' made a blank.
inline void CopyBlanked16(const char* from, char* to) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
  v = _mm_xor_si128(v, _mm_and_si128(plus, _mm_set1_epi8('+' ^ ' ')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
}
#endif

// How many bytes of text equal c.
inline std::size_t CountByte(std::string_view text, char c) {
  std::size_t count = 0;
  std::size_t i = 0;
#ifdef WORD_SCAN_SSE2
  // Matches are summed per byte lane, at most 255 rounds at a time, then
  // the lanes added up.
  const __m128i needle = _mm_set1_epi8(c);
  while (i + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, needle));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < text.size(); ++i) count += text[i] == c;
  return count;
}

// The characters EmitReplacing finds 16 bytes at a time.
enum class Specials { kHtml, kJson };

// Hands text to emit in order: each run of bytes that replacementFor maps
// to "" in one call, and each other byte's replacement in one. With SSE2
// the bytes are found 16 bytes at a time; a text of 16 bytes or more ends
// on a block that overlaps the one before, with the bytes seen already
// masked off, so no load leaves the text.
template <Specials kind, typename ReplacementFor, typename Emit>
void EmitReplacing(std::string_view text, ReplacementFor replacementFor, Emit emit) {
  const std::size_t n = text.size();
  std::size_t run = 0;  // where the run in hand starts
  auto emitRunAndReplacement = [&](std::size_t special) {
    if (special > run) emit(text.substr(run, special - run));
    emit(replacementFor(text[special]));
    run = special + 1;
  };
  std::size_t i = 0;
#ifdef WORD_SCAN_SSE2
  auto match = [](const char* p) {
    return kind == Specials::kHtml ? MatchHtmlSpecialBits16(p) : MatchJsonSpecialBits16(p);
  };
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      for (std::uint32_t bits = match(text.data() + i); bits != 0; bits &= bits - 1) {
        emitRunAndReplacement(i + static_cast<std::size_t>(std::countr_zero(bits)));
      }
    }
    const std::size_t last = n - 16;
    for (std::uint32_t bits = match(text.data() + last) & (~0u << (i - last)); bits != 0; bits &= bits - 1) {
      emitRunAndReplacement(last + static_cast<std::size_t>(std::countr_zero(bits)));
    }
    i = n;
  }
#endif
  for (; i < n; ++i) {
    if (!replacementFor(text[i]).empty()) emitRunAndReplacement(i);
  }
  if (run < n) emit(text.substr(run));
}

}  // namespace word_scan
