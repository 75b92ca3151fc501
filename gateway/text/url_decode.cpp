// UrlDecode: form-encoded text to plain text, in one pass once the escapes
// are counted.
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway.h"
#include "url_decode.h"
#include "word_scan.h"

namespace gateway {

namespace {

// The value of each byte as a hexadecimal digit, -1 for any other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}();

int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

#ifdef WORD_SCAN_SSE2
// Copies a run of plain text to out, plus signs made blanks, in 16-byte
// blocks, the first two at once: most runs between escapes are shorter.
// It writes at least 32 bytes, and up to 15 past a longer run: the caller
// leaves room, and what follows overwrites them.
inline void CopyRun(const char* run, std::size_t length, char* out) {
  word_scan::CopyBlanked16(run, out);
  word_scan::CopyBlanked16(run + 16, out + 16);
  for (std::size_t k = 32; k < length; k += 16) word_scan::CopyBlanked16(run + k, out + k);
}

// Decodes the text 64 bytes at a time while at least 96 remain and the
// result has room for 96 more; i and j move on to where the byte loop goes
// on. The block's '%' are found first, as bits, then the runs between them
// are copied in blocks and each escape decoded. A '%' among the digits of
// the escape before it fails that escape's digit check, so every '%' left in
// the bits opens an escape. A block gives at most 64 bytes and its copies
// write at most 32 past them, and it reads at most 32 bytes past its end:
// the bounds keep every load in the text and every store in the result.
void DecodeBlocks(const char* in, std::size_t n, char* out, std::size_t m, std::size_t& i,
                  std::size_t& j) {
  for (std::size_t block = 0; block + 96 <= n && m - j >= 96; block += 64) {
    for (std::uint64_t percents = word_scan::MatchBits64(in + block, '%'); percents != 0;
         percents &= percents - 1) {
      std::size_t p = block + static_cast<std::size_t>(std::countr_zero(percents));
      CopyRun(in + i, p - i, out + j);
      j += p - i;
      int high = HexValue(in[p + 1]);
      int low = HexValue(in[p + 2]);
      if ((high | low) < 0) RaiseInvalidUrlData();
      out[j++] = static_cast<char>(high * 16 + low);
      i = p + 3;
    }
    if (i < block + 64) {
      CopyRun(in + i, block + 64 - i, out + j);
      j += block + 64 - i;
      i = block + 64;
    }
  }
}
#else
// No block path here: the byte loop decodes the whole text.
void DecodeBlocks(const char*, std::size_t, char*, std::size_t, std::size_t&, std::size_t&) {}
#endif

}  // namespace

// The result is that of turning every '+' into a blank first and then
// decoding each escape in turn, left to right, never reading a decoded
// character again. One pass over the text gives it: an escape's digits are
// taken from the text as it stands, and a '+' among them is a blank by
// then, which is no digit, so "%4+" is malformed.
std::string UrlDecode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  // A '%' is never a digit, so each one in the text opens an escape: well-
  // formed text decodes to n - 2 bytes per '%', one more when it ends in a
  // one-digit escape. The result is sized exactly; text that would run
  // past that size is malformed, and so is text with too many '%'.
  const std::size_t percents = word_scan::CountByte(text, '%');
  if (2 * percents > n) RaiseInvalidUrlData();
  const std::size_t m = n - 2 * percents + (n >= 2 && text[n - 2] == '%' ? 1 : 0);

  std::string decoded(m, '\0');
  const char* in = text.data();
  char* out = decoded.data();
  std::size_t i = 0;  // next byte of the text
  std::size_t j = 0;  // next byte of the result

  DecodeBlocks(in, n, out, m, i, j);

  while (i < n) {
    if (j == m) RaiseInvalidUrlData();
    char c = in[i];
    if (c == '+') {
      out[j++] = ' ';
      ++i;
    } else if (c != '%') {
      out[j++] = c;
      ++i;
    } else {
      int high = i + 1 < n ? HexValue(in[i + 1]) : -1;
      if (high < 0) RaiseInvalidUrlData();
      if (i + 2 >= n) {  // one digit, then the end of the text
        out[j++] = static_cast<char>(high);
        break;
      }
      int low = HexValue(in[i + 2]);
      if (low < 0) RaiseInvalidUrlData();
      out[j++] = static_cast<char>(high * 16 + low);
      i += 3;
    }
  }
  return decoded;
}

}  // namespace gateway
