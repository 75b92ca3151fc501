// UrlDecode and SplitFields on long and random texts, against the literal
// references the fuzz targets use too: the block scan must give the same
// bytes, and fail on the same texts, wherever an escape, a plus sign or a
// malformed escape falls relative to a 16- or 64-byte block. Texts of 96
// bytes and more reach the block path (built unless ENVPAGE_PLAIN_SCAN is
// on); shorter ones and the tail of every text go through the byte loop.
// The HTML escaping likewise, whose blocks are 16 bytes: texts of 16 bytes
// and more reach them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected_pages.h"
#include "fake_platform.h"
#include "runtime.h"
#include "references.h"
#include "url_decode.h"

using namespace gateway;

namespace {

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

// Plain text with a few well-formed escapes: long runs between escapes,
// which the blocks copy 16 bytes at a time.
std::string SparseText(Generator& g, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    std::uint32_t r = g.Next(40);
    if (r == 0) text += "%4a";
    else if (r == 1) text += "+";
    else text.push_back(static_cast<char>('a' + r % 26));
  }
  return text;
}

TEST(LongText, DecodesAsTheReferenceDoes) {
  Generator g{0x2545f4914f6cdd1du};
  for (int round = 0; round < 10000; ++round) {
    std::size_t size = g.Next(320);
    std::string text = RandomText(g, size, round % 3 == 0);
    SCOPED_TRACE("text: " + text);
    ASSERT_EQ(ReferenceUrlDecode(text), Decode(text));
  }
}

TEST(LongText, FindsOneFaultAtEveryOffsetOfALongText) {
  // Well-formed texts longer than the block path's 96 bytes, dense with
  // escapes and nearly plain, with one fault put at each offset in turn.
  Generator g{7};
  const std::string goods[] = {RandomText(g, 400, false), SparseText(g, 300)};
  const std::string faults[] = {"%", "%g0", "%0g", "%+0", "%0+", "% 0", "%%41"};
  for (const std::string& good : goods) {
    ASSERT_TRUE(ReferenceUrlDecode(good).has_value());
    ASSERT_TRUE(Decode(good).has_value());
    for (const std::string& fault : faults) {
      for (std::size_t at = 0; at <= good.size(); ++at) {
        std::string text = good.substr(0, at) + fault + good.substr(at);
        SCOPED_TRACE("text: " + text);
        ASSERT_EQ(ReferenceUrlDecode(text), Decode(text));
      }
    }
  }
}

TEST(LongText, EndsInEveryKindOfEscape) {
  // The last bytes of a text: a one-digit escape, a full one, a lone '%',
  // after plain runs of every length up to past where the blocks stop.
  for (std::size_t run = 0; run < 200; ++run) {
    for (const std::string& end : {"%4", "%41", "%", "+", "%4%", "%%"}) {
      std::string text = std::string(run, 'x') + end;
      SCOPED_TRACE("text: " + text);
      ASSERT_EQ(ReferenceUrlDecode(text), Decode(text));
    }
  }
}

TEST(LongText, DecodesALargeValue) {
  // A decoded character is never read again, so a text cut between escapes
  // decodes piece by piece: the reference, quadratic in its escapes, takes
  // the pieces and UrlDecode the whole.
  Generator g{42};
  std::string text;
  std::string want;
  while (text.size() < (3u << 20)) {
    std::string piece = RandomText(g, 200 + g.Next(300), false);
    text += piece;
    want += *ReferenceUrlDecode(piece);
  }
  EXPECT_EQ(want, Decode(text));
}

// EscapeHtml and WriteLinePieces on text, against the test side's own
// escaping.
void ExpectEscapedAsTheReference(const std::string& text) {
  const std::string want = Escaped(text);
  ASSERT_EQ(want, EscapeHtml(text));
  ResetGateway();
  LoadRequest();
  WriteLinePieces({{text, true}});
  SendHeld();
  ASSERT_EQ(want + "\r\n", fake.output);
}

TEST(LongText, EscapesWhereverTheCharactersFall) {
  // One character, and two side by side, at every offset of texts of every
  // length up to three blocks of 16 and past: before, inside and after the
  // block where the last one overlaps the one before it.
  for (std::size_t length = 1; length <= 70; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      std::string text(length, 'p');
      text[at] = "&<>\""[at % 4];
      ExpectEscapedAsTheReference(text);
      if (at + 1 < length) text[at + 1] = '"';
      ExpectEscapedAsTheReference(text);
    }
  }
  // Random texts with the four characters, NUL and high bytes, dense and
  // sparse.
  Generator g{7};
  for (int round = 0; round < 2000; ++round) {
    std::string text(g.Next(300), 'x');
    const std::uint32_t density = 1 + g.Next(16);
    for (char& c : text) {
      if (g.Next(density) == 0) c = "&<>\"\0\xff"[g.Next(6)];
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectEscapedAsTheReference(text);
  }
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

    // The same line in two pieces, the second escaped (it holds nothing to
    // escape), is held and sent the same.
    ResetGateway();
    LoadRequest();
    WriteLinePieces({{std::string_view(text).substr(0, length / 2)},
                     {std::string_view(text).substr(length / 2), true}});
    EXPECT_EQ(length + 2 >= kBound ? 1 : 0, fake.writes);
    SendHeld();
    EXPECT_EQ(text + "\r\n", fake.output);
  }
}

TEST(LongText, SplitsAsTheReferenceDoes) {
  Generator g{99};
  for (int round = 0; round < 3000; ++round) {
    std::string text = RandomText(g, g.Next(200), round % 4 == 0);
    SCOPED_TRACE("text: " + text);
    std::vector<ReferenceField> want(1);
    const bool wantComplete = ReferenceSplitFields(text, want);
    ResetGateway();
    request.fields.assign(1, FormField{});
    bool complete = true;
    try {
      SplitFields(text);
    } catch (const Failure& failure) {
      EXPECT_EQ(kInvalidUrlData, failure.number);
      complete = false;
    }
    std::vector<ReferenceField> got;
    for (const FormField& field : request.fields) got.push_back({field.name, field.value});
    ASSERT_EQ(wantComplete, complete);
    ASSERT_EQ(want, got);
  }
}

}  // namespace
