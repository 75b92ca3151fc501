#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_pages.h"
#include "fake_platform.h"
#include "runtime.h"
#include "gateway_config.h"
#include "url_decode.h"

using namespace gateway;

namespace {

class ErrorPageTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }
};

struct TextCase {
  Failure failure;
  std::string want;
};

const TextCase kTextCases[] = {
    {{65001, "Invalid data passed to UrlDecode() function."}, kInvalidUrlDataText},
    {{0, "Zero."}, "Zero. Error Number =  0"},
    {{-5, "Negative."}, "Negative. Error Number = -5"},  // one blank before the minus sign
    {{INT32_MIN, "Least."}, "Least. Error Number = -2147483648"},
    {{INT32_MAX, ""}, " Error Number =  2147483647"},
};

TEST_F(ErrorPageTest, ComposesErrorText) {
  for (const TextCase& c : kTextCases) {
    EXPECT_EQ(c.want, ComposeErrorText(c.failure));
  }
}

TEST_F(ErrorPageTest, MalformedQueryGivesTheErrorPage) {
  fake.environment = {"SCRIPT_NAME=/cgi-bin/envpage", "QUERY_STRING=q=%zz"};
  EXPECT_EQ(1, RunMain());
  EXPECT_EQ(ExpectedErrorPage("/cgi-bin/envpage", kInvalidUrlDataText, kAdminAddress), fake.output);
}

struct FailureCase {
  const char* label;
  std::vector<std::string> environment;
  std::string input;
  std::string script;  // as the heading must show it
  std::string errorText;
};

const FailureCase kFailureCases[] = {
    {"overflowing length names the script",
     {"SCRIPT_NAME=/s", "CONTENT_LENGTH=9999999999"}, "", "/s",
     "Arithmetic overflow. Error Number =  65002"},
    {"negative length on POST", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=-3"}, "", "",
     "Invalid argument. Error Number =  65003"},
    {"short body", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=5"}, "ab", "",
     "Request body ended after 2 of 5 bytes. Error Number =  65005"},
    {"script name is escaped", {"SCRIPT_NAME=/<i>\"&", "QUERY_STRING=a=%"}, "", "/&lt;i&gt;&quot;&amp;",
     kInvalidUrlDataText},
};

TEST_F(ErrorPageTest, EveryFailureEndsInTheErrorPage) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    fake.environment = c.environment;
    fake.input = c.input;
    EXPECT_EQ(1, RunMain());
    EXPECT_EQ(ExpectedErrorPage(c.script, c.errorText, kAdminAddress), fake.output);
  }
}

// A page that fails after writing lines: 32,767 entries, each padded to the
// given width, overflow the counter after the last is listed. While the page
// is held (under 1 MiB) the error page goes out alone, in one write, on every
// output; a page past the bound has been sent in part, so a pipe gets all of
// it and then the error page, while a file is rewound and holds the error
// page alone.
struct PartialCase {
  const char* label;
  std::size_t width;
  bool file;
  bool partialFirst;  // the pipe shows the partial page before the error page
};

const PartialCase kPartialCases[] = {
    {"held page, pipe", 0, false, false},
    {"held page, file", 0, true, false},
    {"page past the bound, pipe", 40, false, true},
    {"page past the bound, file", 40, true, false},
};

TEST_F(ErrorPageTest, AFailedPageIsReplacedWhereItCanBe) {
  const std::string error_page = ExpectedErrorPage("", kOverflowText, kAdminAddress);
  for (const PartialCase& c : kPartialCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    fake.environment = NumberedEntries(32767, c.width);
    fake.outputSeekable = c.file;
    EXPECT_EQ(1, RunMain());
    std::string partial = ExpectedPartialPage("", EscapedAll(fake.environment));
    ASSERT_EQ(c.width > 0, partial.size() > 1024 * 1024) << "the case's page is on the wrong side of the bound";
    EXPECT_TRUE((c.partialFirst ? partial + error_page : error_page) == fake.output)
        << fake.output.size() << " bytes";
    if (c.width == 0) EXPECT_EQ(1, fake.writes);
  }
}

TEST_F(ErrorPageTest, KeepsWhatTheFileHeldBefore) {
  const std::string before = "earlier bytes\n";
  fake.output = before;
  fake.outputPosition = before.size();
  fake.outputSeekable = true;
  fake.environment = {"QUERY_STRING=a=1&q=%zz"};
  EXPECT_EQ(1, RunMain());
  EXPECT_EQ(before + ExpectedErrorPage("", kInvalidUrlDataText, kAdminAddress), fake.output);
}

TEST_F(ErrorPageTest, CutsOffALongerRemainder) {
  // The file runs on past where the response began; the error page is
  // shorter than what was there, and the rest is cut.
  fake.output = std::string(100000, 'x');
  fake.outputPosition = 0;
  fake.outputSeekable = true;
  fake.environment = {"QUERY_STRING=q=%zz"};
  EXPECT_EQ(1, RunMain());
  EXPECT_EQ(ExpectedErrorPage("", kInvalidUrlDataText, kAdminAddress), fake.output);
}

}  // namespace
