// The built program run as a child process with an exact environment, its
// output taken from a pipe or a regular file and compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "expected_pages.h"

namespace {

struct Child {
  std::vector<std::string> environment;
  std::string input;
  Output output = Output::kPipe;
  std::string fileBefore;    // bytes already in the output file
  bool closeInput = false;   // the input pipe is closed with nothing in it
  bool closeReader = false;  // nobody reads the output pipe
};

ChildResult RunProgram(const Child& child) {
  ChildRun run{child.environment, child.closeInput ? "" : child.input};
  run.fileBefore = child.fileBefore;
  return RunChild(run, child.closeReader ? Output::kReaderGone : child.output);
}

const Output kOutputs[] = {Output::kPipe, Output::kFile};

TEST(Program, AnswersTheTypicalRequest) {
  const std::vector<std::string> environment = {
      "SERVER_SOFTWARE=TestServer/1.0", "REQUEST_METHOD=GET", "QUERY_STRING=name=Ann%20Lee",
      "SCRIPT_NAME=/cgi-bin/envpage", "GATEWAY_INTERFACE=CGI/1.1"};
  for (Output output : kOutputs) {
    SCOPED_TRACE(Name(output));
    ChildResult result = RunProgram({environment, "", output});
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(ExpectedEnvironmentPage("TestServer/1.0", environment), result.output);
  }
}

TEST(Program, EscapesMarkupInTheListing) {
  ChildResult result = RunProgram({{"HTTP_USER_AGENT=<script>alert(1)</script>\"&",
                               "SERVER_SOFTWARE=S<1>", "\x01\x7f\xff=\xe9"}});
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(ExpectedEnvironmentPage("S&lt;1&gt;",
                                    {"HTTP_USER_AGENT=&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;",
                                     "SERVER_SOFTWARE=S&lt;1&gt;", "\x01\x7f\xff=\xe9"}),
            result.output);
}

TEST(Program, MalformedEscapeGivesTheErrorPage) {
  for (Output output : kOutputs) {
    SCOPED_TRACE(Name(output));
    ChildResult result = RunProgram(
        {{"REQUEST_METHOD=GET", "QUERY_STRING=name=%ZZ", "SCRIPT_NAME=/cgi-bin/<env>page"}, "", output});
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(ExpectedErrorPage("/cgi-bin/&lt;env&gt;page", kInvalidUrlDataText, ADMIN_ADDRESS),
              result.output);
  }
}

std::vector<std::string> ManyEntries(int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) entries.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
  return entries;
}

const std::string kOverflowPage =
    ExpectedErrorPage("", "Arithmetic overflow. Error Number =  65002", ADMIN_ADDRESS);

TEST(Program, LongestEnvironmentIsListed) {
  std::vector<std::string> environment = ManyEntries(32766);
  ChildResult result = RunProgram({environment});
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(ExpectedEnvironmentPage("", environment), result.output);
}

TEST(Program, FailureAfterLinesLeavesOnlyTheErrorPageInAFile) {
  ChildResult result = RunProgram({ManyEntries(32767), "", Output::kFile});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(kOverflowPage, result.output);
}

TEST(Program, FailureAfterLinesReplacesAHeldPageOnAPipe) {
  ChildResult held = RunProgram({ManyEntries(32767)});
  EXPECT_EQ(1, held.exitStatus);
  EXPECT_EQ(kOverflowPage, held.output);

  // Past the holding bound the partial page has gone out; the error page follows.
  std::vector<std::string> environment = ManyEntries(32767);
  for (std::string& entry : environment) entry.resize(48, '.');
  ChildResult sent = RunProgram({environment});
  EXPECT_EQ(1, sent.exitStatus);
  std::string partial = ExpectedEnvironmentPage("", environment);
  partial.resize(partial.size() - std::string("<br>\r\n</BODY></HTML>\r\n").size());
  EXPECT_EQ(partial + kOverflowPage, sent.output);
}

TEST(Program, KeepsBytesTheFileHeldBefore) {
  const std::string before = "an earlier response that must survive\r\n";
  Child child{{"QUERY_STRING=%4"}, "", Output::kFile, before};
  ChildResult ok = RunProgram(child);
  EXPECT_EQ(before + ExpectedEnvironmentPage("", {"QUERY_STRING=%4"}), ok.output);

  child.environment = ManyEntries(32767);
  ChildResult failed = RunProgram(child);
  EXPECT_EQ(1, failed.exitStatus);
  EXPECT_EQ(before + kOverflowPage, failed.output);
}

TEST(Program, ReadsNoFurtherThanTheDeclaredLength) {
  ChildResult result = RunProgram({{"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                               "CONTENT_LENGTH=3"},
                              "a=1&b=%zz"});
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(ExpectedEnvironmentPage("", {"REQUEST_METHOD=POST",
                                         "CONTENT_TYPE=application/x-www-form-urlencoded",
                                         "CONTENT_LENGTH=3"}),
            result.output);
}

TEST(Program, ReadsAWholeBodyAndSplitsIt) {
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += "f=" + std::to_string(body.size()) + "&";
  body += "bad=%zz";  // decoding reaches the very end of the body
  const std::vector<std::string> environment = {
      "REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
      "CONTENT_LENGTH=" + std::to_string(body.size())};
  ChildResult result = RunProgram({environment, body});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(ExpectedErrorPage("", kInvalidUrlDataText, ADMIN_ADDRESS), result.output);
}

TEST(Program, ShortBodyGivesTheErrorPage) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "input closed at once" : "input ends early");
    Child child{{"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                 "CONTENT_LENGTH=10"},
                "a=1"};
    child.closeInput = closed;
    ChildResult result = RunProgram(child);
    EXPECT_EQ(1, result.exitStatus);
    std::string arrived = closed ? "0" : "3";
    EXPECT_EQ(ExpectedErrorPage("", "Request body ended after " + arrived +
                                        " of 10 bytes. Error Number =  65005",
                                ADMIN_ADDRESS),
              result.output);
  }
}

TEST(Program, HugeDeclaredLengthWithASmallBody) {
  ChildResult result = RunProgram({{"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"}, "0123456789"});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(ExpectedErrorPage("", "Request body ended after 10 of 2147483647 bytes. Error Number =  65005",
                              ADMIN_ADDRESS),
            result.output);
  EXPECT_LT(result.peakKilobytes, 64 * 1024);
}

TEST(Program, SurvivesAReaderThatHasGone) {
  Child child{ManyEntries(20000)};
  child.closeReader = true;
  ChildResult result = RunProgram(child);
  EXPECT_EQ(0, result.exitStatus) << "ended by a signal, or not at all";
}

}  // namespace
