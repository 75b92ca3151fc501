#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected_pages.h"
#include "fake_platform.h"
#include "internal.h"
#include "gateway_config.h"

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

// 32,767 entries, each padded to the given size: the counter overflows at
// the last one, after the page has written 32,766 lines.
std::vector<std::string> TooManyEntries(std::size_t size) {
  std::vector<std::string> entries;
  for (int i = 0; i < 32767; ++i) {
    std::string entry = "V" + std::to_string(i) + "=<" + std::to_string(i) + ">";
    entry.resize(std::max(entry.size(), size), 'x');
    entries.push_back(entry);
  }
  return entries;
}

// A page that fails after writing lines. While the page is held (under
// 1 MiB) the error page goes out alone, in one write, on every output; a
// page past the bound has been sent in part, so a pipe gets all of it and
// then the error page, while a file is rewound and holds the error page alone.
struct PartialCase {
  const char* label;
  std::size_t entrySize;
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
  const std::string error_page =
      ExpectedErrorPage("", "Arithmetic overflow. Error Number =  65002", kAdminAddress);
  for (const PartialCase& c : kPartialCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    fake.environment = TooManyEntries(c.entrySize);
    fake.outputSeekable = c.file;
    EXPECT_EQ(1, RunMain());
    if (!c.partialFirst) {
      EXPECT_EQ(error_page, fake.output);
      if (c.entrySize == 0) EXPECT_EQ(1, fake.writes);
      continue;
    }
    ASSERT_GT(fake.output.size(), error_page.size());
    std::string partial = fake.output.substr(0, fake.output.size() - error_page.size());
    EXPECT_EQ(error_page, fake.output.substr(partial.size()));
    std::string full = ExpectedEnvironmentPage("", {});
    EXPECT_EQ(0u, partial.find(full.substr(0, full.find("<br>\r\n</BODY>"))));
    EXPECT_TRUE(partial.ends_with("V32766=&lt;32766&gt;" + std::string(26, 'x') + "<br>\r\n"));
    EXPECT_EQ(std::string::npos, partial.find("</BODY>"));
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
