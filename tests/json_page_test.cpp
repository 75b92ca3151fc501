// The page for a client that prefers JSON: the members the writer makes of
// any bytes, the document, its error object, and which Accept header gets
// which answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "escape_json.h"
#include "expected_pages.h"
#include "fake_platform.h"
#include "gateway_config.h"
#include "runtime.h"
#include "program_cases.h"
#include "url_decode.h"

using namespace gateway;

namespace {

class JsonPageTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }
};

struct MemberCase {
  const char* label;
  std::string text;
  std::string member;  // as "v" holding text must be written
};

const std::string kLong(40, 'x');

const MemberCase kMemberCases[] = {
    {"empty", "", R"("v":"")"},
    {"plain ASCII", "a b/c<d>&'", R"("v":"a b/c<d>&'")"},
    {"quote and backslash", "\"\\", R"("v":"\"\\")"},
    {"the short escapes", "\b\f\n\r\t", R"("v":"\b\f\n\r\t")"},
    {"other control bytes", std::string("\0\x01\x1f\x0b", 4), R"("v":"\u0000\u0001\u001f\u000b")"},
    {"DEL needs no escape", "\x7f", "\"v\":\"\x7f\""},
    {"two-byte UTF-8", "caf\xc3\xa9", "\"v\":\"caf\xc3\xa9\""},
    {"three-byte UTF-8", "\xe2\x82\xac", "\"v\":\"\xe2\x82\xac\""},
    {"four-byte UTF-8, the last code point but two", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbd",
     "\"v\":\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbd\""},
    {"beside the noncharacters: U+FDCF, U+FDF0, U+FFFD, U+1FFFD", "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd",
     "\"v\":\"\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\""},
    {"a lone high byte", "\xff", R"("v_base64":"/w==")"},
    {"Latin-1 text", "caf\xe9", R"("v_base64":"Y2Fm6Q==")"},
    {"two bytes of base64 padding", "ab\xff", R"("v_base64":"YWL/")"},
    {"overlong NUL", "\xc0\x80", R"("v_base64":"wIA=")"},
    {"overlong three-byte form", "\xe0\x80\xaf", R"("v_base64":"4ICv")"},
    {"a surrogate", "\xed\xa0\x80", R"("v_base64":"7aCA")"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", R"("v_base64":"9JCAgA==")"},
    {"a stray continuation byte", "a\x80", R"("v_base64":"YYA=")"},
    {"a sequence cut off", "a\xe2\x82", R"("v_base64":"YeKC")"},
    {"F5 never leads", "\xf5\x80\x80\x80", R"("v_base64":"9YCAgA==")"},
    // Noncharacters are UTF-8 but no interoperable JSON: base64.
    {"U+FDD0", "\xef\xb7\x90", R"("v_base64":"77eQ")"},
    {"U+FDEF", "a\xef\xb7\xaf", R"("v_base64":"Ye+3rw==")"},
    {"U+FFFE", "\xef\xbf\xbe", R"("v_base64":"77++")"},
    {"U+FFFF", "\xef\xbf\xbf", R"("v_base64":"77+/")"},
    {"U+1FFFE", "\xf0\x9f\xbf\xbe", R"("v_base64":"8J+/vg==")"},
    {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", R"("v_base64":"9I+/vw==")"},
    // Past 16 bytes the scans go a block at a time, the last overlapping.
    {"escapes in every block", kLong + "\"" + kLong + "\n", "\"v\":\"" + kLong + "\\\"" + kLong + "\\n\""},
    {"a high byte past the first block", kLong + "\xff", "\"v_base64\":\"" + Base64Of(kLong + "\xff") + "\""},
    {"UTF-8 past the first block", kLong + "\xc3\xa9" + kLong, "\"v\":\"" + kLong + "\xc3\xa9" + kLong + "\""},
    {"a noncharacter past the first block", kLong + "\xef\xbf\xbe",
     "\"v_base64\":\"" + Base64Of(kLong + "\xef\xbf\xbe") + "\""},
    {"UTF-8 cut off at the very end", kLong + "\xc3", "\"v_base64\":\"" + Base64Of(kLong + "\xc3") + "\""},
    {"base64 longer than one piece", std::string(100, '\xfe'),
     "\"v_base64\":\"" + Base64Of(std::string(100, '\xfe')) + "\""},
};

TEST_F(JsonPageTest, WritesMembersTable) {
  for (const MemberCase& c : kMemberCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    LoadRequest();
    WriteJsonPieces({{"{"}, {c.text, "v"}, {"}"}});
    EXPECT_EQ(0, fake.writes);  // held like any line
    SendHeld();
    EXPECT_EQ("{" + c.member + "}", fake.output);
    EXPECT_EQ(c.member, JsonMember("v", c.text));  // the test side's writer agrees
  }
}

TEST_F(JsonPageTest, EveryByteAloneAndAmongOthers) {
  // Each byte alone, each after a long run, and all 256 in one text.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<std::string> texts = {all};
  for (int b = 0; b < 256; ++b) {
    texts.push_back(std::string(1, static_cast<char>(b)));
    texts.push_back(kLong + static_cast<char>(b));
  }
  for (const std::string& text : texts) {
    ResetGateway();
    LoadRequest();
    WriteJsonPieces({{text, "v"}});
    SendHeld();
    ASSERT_EQ(JsonMember("v", text), fake.output) << "text of " << text.size() << " bytes";
  }
}

// UTF-8 of a code point, surrogates included: the check must refuse them.
std::string EncodedPoint(std::uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xc0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3f));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xe0 | point >> 12);
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | point >> 18);
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (point & 0x3f));
  }
  return out;
}

TEST(JsonStringText, EveryCodePointAloneAndPastTheFirstBlock) {
  // The byte-pattern check against the decoding one; what is refused is
  // the 2,048 surrogates and the 66 noncharacters, nothing else.
  std::size_t refused = 0;
  for (std::uint32_t point = 0; point <= 0x10ffff; ++point) {
    const std::string text = EncodedPoint(point);
    const bool expected = IsJsonStringText(text);
    ASSERT_EQ(expected, escape_json::IsStringText(text)) << "U+" << std::hex << point;
    ASSERT_EQ(expected, escape_json::IsStringText(kLong + text)) << "U+" << std::hex << point;
    if (!expected) ++refused;
  }
  EXPECT_EQ(2048u + 66u, refused);
}

struct DocumentCase {
  const char* label;
  std::vector<std::string> environment;  // HTTP_ACCEPT=application/json goes first
  std::string software;
  std::vector<std::pair<std::string, std::string>> fields;
};

const DocumentCase kDocumentCases[] = {
    {"the typical request",
     {"SERVER_SOFTWARE=S/1", "QUERY_STRING=name=Ann%20Lee&city=Oslo+West", "SCRIPT_NAME=/cgi-bin/envpage"},
     "S/1",
     {{"name", "Ann Lee"}, {"city", "Oslo West"}}},
    {"no server software, no fields", {"A=1"}, "", {}},
    {"names repeat, the order kept", {"B=2", "A=1", "B=3"}, "", {}},
    {"an entry without =, an empty one, one with no value", {"X", "", "E="}, "", {}},
    {"the value keeps every = after the first", {"Q=a=b=c"}, "", {}},
    {"bytes that are not UTF-8 in names, values and fields",
     {"SERVER_SOFTWARE=\xff", "\xfe=\x01\xff", "QUERY_STRING=%ff=%00%80"}, "\xff",
     {{"\xff", std::string("\0\x80", 2)}}},
    {"control bytes in the environment", {"A=\x01\t\"\\", "CR=\r\n"}, "", {}},
    {"fields of a query with an empty field at the end", {"QUERY_STRING=x=1=2"}, "", {{"x", "1=2"}, {"", ""}}},
};

TEST_F(JsonPageTest, RendersDocumentTable) {
  for (const DocumentCase& c : kDocumentCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    fake.environment = Joined({"HTTP_ACCEPT=application/json"}, c.environment);
    EXPECT_EQ(0, RunMain());
    EXPECT_EQ(ExpectedJsonPage(c.software, fake.environment, c.fields), fake.output);
  }
}

TEST_F(JsonPageTest, FormBodyFieldsComeFirst) {
  fake.environment = {"HTTP_ACCEPT=application/json", "REQUEST_METHOD=POST",
                      "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=9", "QUERY_STRING=q=2"};
  fake.input = "b=1&c=%41";
  EXPECT_EQ(0, RunMain());
  EXPECT_EQ(ExpectedJsonPage("", fake.environment, {{"b", "1"}, {"c", "A"}, {"q", "2"}}), fake.output);
}

struct AnswerCase {
  const char* accept;  // nullptr: no header
  bool json;
};

// The whole program's answer to each header: the JSON document, or the
// HTML page byte for byte as without the header.
const AnswerCase kAnswerCases[] = {
    {nullptr, false},
    {"application/json", true},
    {"*/*", false},
    {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
    {"application/json, text/html", false},
    {"application/json, text/plain, */*", true},
    {"application/json;", true},
    {"application/json;q=0.9, text/html;q=0.8", true},
    {"text/html;q=0, */*", true},
    {"application/json;q=1.5", false},
    {"application/json, text/html;q=0.9, bad", false},
};

TEST_F(JsonPageTest, AnswersEachAcceptTable) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.accept == nullptr ? "no header" : c.accept);
    ResetGateway();
    fake.environment = {"SERVER_SOFTWARE=S<1>", "QUERY_STRING=a=%41"};
    if (c.accept != nullptr) fake.environment.push_back(std::string("HTTP_ACCEPT=") + c.accept);
    EXPECT_EQ(0, RunMain());
    if (c.json) EXPECT_EQ(ExpectedJsonPage("S<1>", fake.environment, {{"a", "A"}}), fake.output);
    else EXPECT_EQ(ExpectedEnvironmentPage("S&lt;1&gt;", EscapedAll(fake.environment)), fake.output);
  }
}

struct JsonFailureCase {
  const char* label;
  std::vector<std::string> environment;
  std::string input;
  int number;
  std::string description;
};

const JsonFailureCase kJsonFailureCases[] = {
    {"a malformed escape", {"QUERY_STRING=q=%zz", "SCRIPT_NAME=/<s>"}, "", 65001,
     "Invalid data passed to UrlDecode() function."},
    {"an overflowing length", {"CONTENT_LENGTH=9999999999"}, "", 65002, "Arithmetic overflow."},
    {"a short body", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"}, "ab", 65005, "Request body ended after 2 of 5 bytes."},
    {"too many entries while held", std::vector<std::string>(32767, "="), "", 65002, "Arithmetic overflow."},
    // The environment is counted before the document starts: nothing of it
    // has gone out, on a pipe either.
    {"too many entries past the holding bound", NumberedEntries(32766, 48), "", 65002, "Arithmetic overflow."},
};

TEST_F(JsonPageTest, FailureIsTheErrorObjectTable) {
  for (const JsonFailureCase& c : kJsonFailureCases) {
    for (bool file : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (file ? ", to a file" : ", to a pipe"));
      ResetGateway();
      fake.outputSeekable = file;
      fake.environment = Joined({"HTTP_ACCEPT=application/json"}, c.environment);
      fake.input = c.input;
      EXPECT_EQ(1, RunMain());
      EXPECT_EQ(ExpectedJsonError(c.number, c.description, kAdminAddress), fake.output);
      EXPECT_EQ(1, fake.writes);
    }
  }
}

TEST_F(JsonPageTest, OtherClientsKeepTheHtmlErrorPage) {
  fake.environment = {"HTTP_ACCEPT=application/json, text/html", "QUERY_STRING=q=%zz", "SCRIPT_NAME=/s"};
  EXPECT_EQ(1, RunMain());
  EXPECT_EQ(ExpectedErrorPage("/s", kInvalidUrlDataText, kAdminAddress), fake.output);
}

TEST_F(JsonPageTest, ListsTheLongestEnvironmentPastTheHoldingBound) {
  // Counting the environment first leaves the listing whole; one entry
  // more is the error object alone, in the failure table.
  fake.environment = Joined({"HTTP_ACCEPT=application/json"}, NumberedEntries(32765, 48));
  EXPECT_EQ(0, RunMain());
  const std::string page = ExpectedJsonPage("", fake.environment);
  ASSERT_GT(page.size(), 1024u * 1024u) << "the case's document is under the bound";
  EXPECT_EQ(page, fake.output);
}

}  // namespace
