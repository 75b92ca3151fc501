// UrlDecode and SplitFields on long and random texts, against a plain
// byte-by-byte reading of the same rules: the word-at-a-time scan must give
// the same bytes, and fail on the same texts, wherever an escape, a plus
// sign or a malformed escape falls relative to an eight-byte word.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "internal.h"

namespace {

int ReferenceHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plus signs first, then each escape left to right; nullopt when malformed.
std::optional<std::string> ReferenceDecode(const std::string& text) {
  std::string blanked = text;
  for (char& c : blanked) {
    if (c == '+') c = ' ';
  }
  std::string out;
  for (std::size_t i = 0; i < blanked.size(); ++i) {
    if (blanked[i] != '%') {
      out.push_back(blanked[i]);
      continue;
    }
    int high = i + 1 < blanked.size() ? ReferenceHexValue(blanked[i + 1]) : -1;
    if (high < 0) return std::nullopt;
    if (i + 2 == blanked.size()) {
      out.push_back(static_cast<char>(high));
      break;
    }
    int low = ReferenceHexValue(blanked[i + 2]);
    if (low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<std::string> Decode(const std::string& text) {
  try {
    return UrlDecode(text);
  } catch (const Failure& failure) {
    EXPECT_EQ(kInvalidUrlData, failure.number);
    return std::nullopt;
  }
}

struct Generator {
  std::uint64_t state;
  std::uint32_t Next(std::uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>((state >> 32) % bound);
  }
};

// Text drawn mostly from the characters that matter to decoding, so that
// escapes, plus signs, stray '%' and bad digits land at every offset.
std::string RandomText(Generator& g, std::size_t size, bool allow_malformed) {
  static const std::string kDigits = "0123456789abcdefABCDEF";
  static const std::string kOthers = "az+ &=\x7f\x80\xff";
  std::string text;
  while (text.size() < size) {
    std::uint32_t r = g.Next(20);
    if (r < 6) {
      text.push_back('%');
      text.push_back(kDigits[g.Next(static_cast<std::uint32_t>(kDigits.size()))]);
      text.push_back(kDigits[g.Next(static_cast<std::uint32_t>(kDigits.size()))]);
    } else if (r < 9) {
      text.push_back('+');
    } else if (r == 9 && allow_malformed) {
      text.push_back('%');  // followed by whatever comes next
    } else {
      text.push_back(kOthers[g.Next(static_cast<std::uint32_t>(kOthers.size()))]);
    }
  }
  return text;
}

TEST(LongText, DecodesAsThePlainReadingDoes) {
  Generator g{0x2545f4914f6cdd1du};
  for (int round = 0; round < 20000; ++round) {
    std::size_t size = g.Next(70);
    std::string text = RandomText(g, size, round % 3 == 0);
    SCOPED_TRACE("text: " + text);
    ASSERT_EQ(ReferenceDecode(text), Decode(text));
  }
}

TEST(LongText, FindsOneFaultAnywhereInALongText) {
  // A well-formed text with one fault put at each offset in turn.
  Generator g{7};
  const std::string good = RandomText(g, 64, false);
  ASSERT_TRUE(ReferenceDecode(good).has_value());
  const std::string faults[] = {"%", "%g0", "%0g", "%+0", "%0+", "% 0", "%%41"};
  for (const std::string& fault : faults) {
    for (std::size_t at = 0; at <= good.size(); ++at) {
      std::string text = good.substr(0, at) + fault + good.substr(at);
      SCOPED_TRACE("text: " + text);
      ASSERT_EQ(ReferenceDecode(text), Decode(text));
    }
  }
}

TEST(LongText, EndsInEveryKindOfEscape) {
  // The last word of a text: a one-digit escape, a full one, a lone '%',
  // after plain runs of every length.
  for (std::size_t run = 0; run < 24; ++run) {
    for (const std::string& end : {"%4", "%41", "%", "+", "%4%", "%%"}) {
      std::string text = std::string(run, 'x') + end;
      SCOPED_TRACE("text: " + text);
      ASSERT_EQ(ReferenceDecode(text), Decode(text));
    }
  }
}

TEST(LongText, DecodesALargeValue) {
  Generator g{42};
  std::string text = RandomText(g, 3 << 20, false);
  std::optional<std::string> decoded = Decode(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(ReferenceDecode(text), decoded);
  EXPECT_EQ(decoded->size(), decoded->capacity()) << "the result is sized exactly";
}

TEST(LongText, WritesLinesOfEveryLengthWhole) {
  // Short and long lines, and lines around the holding bound of 1 MiB: a
  // line that reaches it goes out at once, in one write; each arrives
  // whole, ended by CR LF.
  constexpr std::size_t kBound = 1024 * 1024;
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, kBound - 3, kBound - 2,
                             kBound - 1, kBound + 5}) {
    SCOPED_TRACE(length);
    ResetGateway();
    LoadRequest();
    std::string text(length, 'x');
    for (std::size_t i = 0; i < length; i += 7) text[i] = static_cast<char>('a' + i % 26);
    WriteLine(text);
    EXPECT_EQ(length + 2 >= kBound ? 1 : 0, fake.writes);
    SendHeld();
    EXPECT_EQ(text + "\r\n", fake.output);
  }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The splitting rules read plainly: one entry per '=', each filled from
// the text in turn until the text runs out.
Fields ReferenceSplit(const std::string& text) {
  std::size_t k = 0;
  for (char c : text) k += c == '=';
  Fields fields(k);
  std::size_t start = 0;
  for (std::size_t i = 0; i < k; ++i) {
    std::size_t eq = text.find('=', start);
    if (eq == std::string::npos) break;
    std::size_t amp = text.find('&', eq);
    if (amp == std::string::npos) amp = text.size();
    fields[i] = {*ReferenceDecode(text.substr(start, eq - start)),
                 *ReferenceDecode(text.substr(eq + 1, amp - eq - 1))};
    start = amp + 1;
    if (start > text.size()) break;
  }
  return fields;
}

TEST(LongText, SplitsAsThePlainReadingDoes) {
  Generator g{99};
  for (int round = 0; round < 3000; ++round) {
    std::string text = RandomText(g, g.Next(200), false);
    SCOPED_TRACE("text: " + text);
    ResetGateway();
    request.fields.assign(1, FormField{});
    SplitFields(text);
    Fields got;
    for (std::size_t i = 1; i < request.fields.size(); ++i) {
      got.emplace_back(request.fields[i].name, request.fields[i].value);
    }
    ASSERT_EQ(ReferenceSplit(text), got);
  }
}

}  // namespace
