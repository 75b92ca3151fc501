// The FastCGI wire format against bytes written out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fastcgi_protocol.h"

namespace {

using namespace std::string_literals;

// The four big-endian bytes of a long name-value length.
std::string LongLength(std::uint32_t length) {
  length |= 0x80000000u;
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST(FastcgiProtocolTest, NumbersAreThoseOnTheWire) {
  struct Named {
    unsigned got;
    unsigned want;
  };
  const Named numbers[] = {
      {fastcgi::kBeginRequest, 1}, {fastcgi::kAbortRequest, 2}, {fastcgi::kEndRequest, 3},
      {fastcgi::kParams, 4}, {fastcgi::kStdin, 5}, {fastcgi::kStdout, 6}, {fastcgi::kStderr, 7},
      {fastcgi::kGetValues, 9}, {fastcgi::kGetValuesResult, 10}, {fastcgi::kUnknownType, 11},
      {fastcgi::kResponder, 1}, {fastcgi::kKeepConnection, 1}, {fastcgi::kRequestComplete, 0},
      {fastcgi::kCantMultiplexConnection, 1}, {fastcgi::kOverloaded, 2}, {fastcgi::kUnknownRole, 3},
  };
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    EXPECT_EQ(numbers[i].want, numbers[i].got) << "entry " << i;
  }
}

struct HeaderCase {
  std::string bytes;
  fastcgi::RecordHeader want;
};

const HeaderCase kHeaderCases[] = {
    {"\x01\x01\x00\x01\x00\x08\x00\x00"s, {1, 1, 1, 8, 0}},
    {"\x01\x06\x12\x34\xff\xff\x01\x00"s, {1, 6, 0x1234, 0xffff, 1}},
    {"\x02\x0b\xff\xff\x01\x00\xff\x7f"s, {2, 11, 0xffff, 0x100, 255}},  // the version as it came
    {"\x00\x00\x00\x00\x00\x00\x00\x00"s, {0, 0, 0, 0, 0}},
};

TEST(FastcgiProtocolTest, DecodesHeaders) {
  for (const HeaderCase& c : kHeaderCases) {
    fastcgi::RecordHeader got = fastcgi::DecodeRecordHeader(c.bytes.data());
    EXPECT_EQ(c.want.version, got.version);
    EXPECT_EQ(c.want.type, got.type);
    EXPECT_EQ(c.want.requestId, got.requestId);
    EXPECT_EQ(c.want.contentLength, got.contentLength);
    EXPECT_EQ(c.want.paddingLength, got.paddingLength);
  }
}

struct PaddingCase {
  std::size_t length;
  std::size_t padding;
};

const PaddingCase kPaddingCases[] = {{0, 0}, {1, 7}, {7, 1}, {8, 0}, {9, 7}, {15, 1},
                                     {16, 0}, {65534, 2}, {65535, 1}};

TEST(FastcgiProtocolTest, RecordsArePaddedToEightBytes) {
  for (const PaddingCase& c : kPaddingCases) {
    SCOPED_TRACE("content length " + std::to_string(c.length));
    const std::string content(c.length, 'x');
    std::string out = "before";
    fastcgi::AppendRecord(out, fastcgi::kStdout, 0x0102, content);
    const std::string header = {'\x01', '\x06', '\x01', '\x02', static_cast<char>(c.length >> 8),
                                static_cast<char>(c.length & 0xff), static_cast<char>(c.padding), '\0'};
    EXPECT_EQ("before" + header + content + std::string(c.padding, '\0'), out);
  }
}

struct StreamCase {
  std::size_t length;
  std::vector<std::size_t> pieces;  // content length of each record
};

const StreamCase kStreamCases[] = {
    {0, {}},
    {1, {1}},
    {65534, {65534}},
    {65535, {65535}},
    {65536, {65535, 1}},
    {131070, {65535, 65535}},
    {200000, {65535, 65535, 65535, 3395}},
};

TEST(FastcgiProtocolTest, StreamsAreCutAtTheLargestContent) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE("stream of " + std::to_string(c.length));
    std::string bytes(c.length, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::string out;
    fastcgi::AppendStreamRecords(out, fastcgi::kStdout, 3, bytes);
    std::string want;
    std::size_t at = 0;
    for (std::size_t piece : c.pieces) {
      fastcgi::AppendRecord(want, fastcgi::kStdout, 3, std::string_view(bytes).substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(c.length, at);
    EXPECT_EQ(want, out);
  }
}

TEST(FastcgiProtocolTest, StreamEndIsAnEmptyRecord) {
  std::string out;
  fastcgi::AppendStreamEnd(out, fastcgi::kStdout, 0xfffe);
  EXPECT_EQ("\x01\x06\xff\xfe\x00\x00\x00\x00"s, out);
}

struct PairEncodeCase {
  std::size_t nameLength;
  std::size_t valueLength;
  std::string lengths;  // the length bytes that must lead the pair
};

const PairEncodeCase kPairEncodeCases[] = {
    {0, 0, "\x00\x00"s},
    {1, 127, "\x01\x7f"s},
    {127, 128, "\x7f\x80\x00\x00\x80"s},
    {128, 1, "\x80\x00\x00\x80\x01"s},
    {256, 65536, "\x80\x00\x01\x00\x80\x01\x00\x00"s},
};

TEST(FastcgiProtocolTest, EncodesNameValueLengthsInOneOrFourBytes) {
  for (const PairEncodeCase& c : kPairEncodeCases) {
    SCOPED_TRACE(std::to_string(c.nameLength) + " and " + std::to_string(c.valueLength));
    const std::string name(c.nameLength, 'n');
    const std::string value(c.valueLength, 'v');
    std::string out;
    fastcgi::AppendNameValue(out, name, value);
    EXPECT_EQ(c.lengths + name + value, out);
    std::optional<std::vector<fastcgi::NameValue>> back = fastcgi::DecodeNameValuePairs(out);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(1u, back->size());
    EXPECT_EQ(name, (*back)[0].name);
    EXPECT_EQ(value, (*back)[0].value);
  }
}

struct ParamsCase {
  const char* label;
  std::string stream;
  std::optional<std::vector<std::string>> want;
};

const std::string kName128(128, 'N');
const std::string kValue300(300, 'v');

const ParamsCase kParamsCases[] = {
    {"an empty stream", "", std::vector<std::string>{}},
    {"one pair", "\x01\x01" "AB"s, std::vector<std::string>{"A=B"}},
    {"pairs in the order sent", "\x01\x01Z1\x01\x01" "A2\x01\x00" "M"s,
     std::vector<std::string>{"Z=1", "A=2", "M="}},
    {"an empty name", "\x00\x02xy"s, std::vector<std::string>{"=xy"}},
    {"bytes kept as they are", "\x03\x02" "a=\0\n\xff"s,
     std::vector<std::string>{"a=\0=\n\xff"s}},
    {"a 127-byte value", "\x01\x7f" "V"s + std::string(127, 'x'),
     std::vector<std::string>{"V=" + std::string(127, 'x')}},
    {"4-byte lengths for name and value", LongLength(128) + LongLength(300) + kName128 + kValue300,
     std::vector<std::string>{kName128 + "=" + kValue300}},
    {"a 4-byte length for a short name", LongLength(1) + "\x01" "AB"s,
     std::vector<std::string>{"A=B"}},
    {"the name length cut short", "\x80\x00\x00"s, std::nullopt},
    {"the value length missing", "\x01"s, std::nullopt},
    {"the value length cut short", "\x01\x80\x00"s, std::nullopt},
    {"the name overruns the stream", "\x05\x00" "AB"s, std::nullopt},
    {"the value overruns the stream", "\x01\x03" "ABC"s, std::nullopt},
    {"the value one byte short", "\x01" + LongLength(300) + "N" + std::string(299, 'v'), std::nullopt},
    {"a good pair, then a cut one", "\x01\x01" "AB\x02"s, std::nullopt},
    {"the largest name length", LongLength(0x7fffffff) + "\x00" "abc"s, std::nullopt},
    {"the largest value length after a name", "\x01" + LongLength(0x7fffffff) + "Aabc", std::nullopt},
    {"lengths that add up past the end", LongLength(0x7ffffffc) + LongLength(0x7ffffffc) + "ab",
     std::nullopt},
};

TEST(FastcgiProtocolTest, DecodesParamsStreams) {
  for (const ParamsCase& c : kParamsCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, fastcgi::DecodeParams(c.stream));
    EXPECT_EQ(c.want.has_value(), fastcgi::DecodeNameValuePairs(c.stream).has_value());
  }
}

TEST(FastcgiProtocolTest, PairsPointIntoTheStream) {
  const std::string stream = "\x02\x03" "ab=cd"s + "\x00\x01" "e"s;
  std::optional<std::vector<fastcgi::NameValue>> pairs = fastcgi::DecodeNameValuePairs(stream);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(2u, pairs->size());
  EXPECT_EQ("ab", (*pairs)[0].name);
  EXPECT_EQ("=cd", (*pairs)[0].value);  // '=' belongs to the value here, not a separator
  EXPECT_EQ("", (*pairs)[1].name);
  EXPECT_EQ("e", (*pairs)[1].value);
  EXPECT_EQ(stream.data() + 2, (*pairs)[0].name.data());
}

struct EndRequestCase {
  std::int32_t appStatus;
  std::uint8_t protocolStatus;
  std::string want;
};

const EndRequestCase kEndRequestCases[] = {
    {0, fastcgi::kRequestComplete, "\x00\x00\x00\x00\x00\x00\x00\x00"s},
    {1, fastcgi::kRequestComplete, "\x00\x00\x00\x01\x00\x00\x00\x00"s},
    {0x01020304, fastcgi::kOverloaded, "\x01\x02\x03\x04\x02\x00\x00\x00"s},
    {-1, fastcgi::kCantMultiplexConnection, "\xff\xff\xff\xff\x01\x00\x00\x00"s},
    {INT32_MIN, fastcgi::kUnknownRole, "\x80\x00\x00\x00\x03\x00\x00\x00"s},
};

TEST(FastcgiProtocolTest, EncodesEndRequestBodies) {
  for (const EndRequestCase& c : kEndRequestCases) {
    EXPECT_EQ(c.want, fastcgi::EncodeEndRequestBody(c.appStatus, c.protocolStatus)) << c.appStatus;
  }
}

TEST(FastcgiProtocolTest, EncodesUnknownTypeBodies) {
  EXPECT_EQ("\x0c\x00\x00\x00\x00\x00\x00\x00"s, fastcgi::EncodeUnknownTypeBody(12));
  EXPECT_EQ("\xff\x00\x00\x00\x00\x00\x00\x00"s, fastcgi::EncodeUnknownTypeBody(255));
}

struct BeginRequestCase {
  std::string content;
  std::optional<std::uint16_t> role;  // nothing: the body is refused
  std::uint8_t flags;
};

const BeginRequestCase kBeginRequestCases[] = {
    {"\x00\x01\x00\x00\x00\x00\x00\x00"s, 1, 0},
    {"\x00\x01\x01\x00\x00\x00\x00\x00"s, 1, 1},
    {"\x00\x02\x00\x00\x00\x00\x00\x00"s, 2, 0},
    {"\x01\x03\xfe\xaa\xbb\xcc\xdd\xee"s, 0x0103, 0xfe},  // reserved bytes are not looked at
    {"\x00\x01\x01\x00\x00\x00\x00\x00" "extra"s, 1, 1},   // longer is read as its first 8
    {"\x00\x01\x01\x00\x00\x00\x00"s, std::nullopt, 0},
    {""s, std::nullopt, 0},
};

TEST(FastcgiProtocolTest, DecodesBeginRequestBodies) {
  for (const BeginRequestCase& c : kBeginRequestCases) {
    SCOPED_TRACE("content of " + std::to_string(c.content.size()) + " bytes");
    std::optional<fastcgi::BeginRequestBody> body = fastcgi::DecodeBeginRequestBody(c.content);
    ASSERT_EQ(c.role.has_value(), body.has_value());
    if (!body) continue;
    EXPECT_EQ(*c.role, body->role);
    EXPECT_EQ(c.flags, body->flags);
  }
}

}  // namespace
