// Scanning text many bytes at a time: 16-byte SSE2 vectors where the
// compiler targets them (every x86-64), 64-bit words elsewhere, and a byte
// loop on big-endian machines. Used where a byte loop is the bottleneck of
// decoding; each operation gives the same result on every path.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define WORD_SCAN_SSE2 1
#endif

namespace word_scan {

using Word = std::uint64_t;
constexpr Word kOnes = 0x0101010101010101u;
constexpr Word kLow7 = 0x7f7f7f7f7f7f7f7fu;

// The scan reads the first byte of the text as the lowest of a word, so
// the first match is the lowest set bit.
constexpr bool kAvailable = std::endian::native == std::endian::little;

inline Word LoadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void StoreWord(char* p, Word w) { std::memcpy(p, &w, sizeof w); }

// 0x80 in each byte of word that equals c, 0 in every other byte; exact in
// every byte, since no carry crosses from one byte to the next.
inline Word MatchBytes(Word word, char c) {
  Word x = word ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The number of bytes set in a MatchBytes result: the multiply sums them
// into the top byte, with no popcount instruction needed.
inline std::size_t CountMatches(Word match) {
  return static_cast<std::size_t>(((match >> 7) * kOnes) >> 56);
}

// Bit k set when byte k of the 64 bytes at p equals c.
inline Word MatchBits64(const char* p, char c) {
#ifdef WORD_SCAN_SSE2
  const __m128i needle = _mm_set1_epi8(c);
  Word bits = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    bits |= static_cast<Word>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))))
            << (16 * k);
  }
  return bits;
#else
  Word bits = 0;
  for (int k = 0; k < 8; ++k) {
    Word match = MatchBytes(LoadWord(p + 8 * k), c) >> 7;       // 0 or 1 in each byte
    bits |= ((match * 0x0102040810204080u) >> 56) << (8 * k);  // byte i's bit to bit i
  }
  return bits;
#endif
}

// Copies 16 bytes from from to to with each '+' made a blank.
inline void CopyBlanked16(const char* from, char* to) {
#ifdef WORD_SCAN_SSE2
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
  v = _mm_xor_si128(v, _mm_and_si128(plus, _mm_set1_epi8('+' ^ ' ')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
#else
  for (int k = 0; k < 16; k += 8) {
    Word w = LoadWord(from + k);
    StoreWord(to + k, w ^ ((MatchBytes(w, '+') >> 7) * ('+' ^ ' ')));
  }
#endif
}

// The position of the first stop at or after from, or text.size() when
// there is none; adds to counted how many bytes equal to count came before
// it, so one pass does both.
inline std::size_t FindCounting(std::string_view text, std::size_t from, char stop, char count,
                                std::size_t& counted) {
  std::size_t i = from;
#ifdef WORD_SCAN_SSE2
  const __m128i stops = _mm_set1_epi8(stop);
  const __m128i counts = _mm_set1_epi8(count);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    unsigned stop_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, stops)));
    unsigned count_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, counts)));
    if (stop_bits != 0) {
      count_bits &= (stop_bits & -stop_bits) - 1;  // only those before the stop
      i += static_cast<std::size_t>(std::countr_zero(stop_bits));
      for (; count_bits != 0; count_bits &= count_bits - 1) ++counted;
      return i;
    }
    for (; count_bits != 0; count_bits &= count_bits - 1) ++counted;
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] == stop) return i;
    counted += text[i] == count;
  }
  return text.size();
}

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
#else
  if constexpr (kAvailable) {
    for (; i + 8 <= text.size(); i += 8) count += CountMatches(MatchBytes(LoadWord(text.data() + i), c));
  }
#endif
  for (; i < text.size(); ++i) count += text[i] == c;
  return count;
}

}  // namespace word_scan
