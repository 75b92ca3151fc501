// The built program's memory as a whole process: the peak resident size of
// the child, as the kernel reports it, for requests whose cost must follow
// the bytes that arrive, not what a client declares or how the fields fall.
// What the program answers on every kind of output is in the fault tests'
// table (tests/program_cases.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_pages.h"
#include "program_cases.h"

namespace {

TEST(Program, HugeDeclaredLengthWithASmallBodyCostsLittle) {
  ChildResult result = RunChild({{"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"}, "0123456789"}, Output::kPipe);
  ASSERT_TRUE(result.exited) << Describe(result);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(ExpectedErrorPage("", ShortBodyText(10, 2147483647), ADMIN_ADDRESS), result.output);
  EXPECT_EQ("envpage: failure 65005: Request body ended after 10 of 2147483647 bytes. REQUEST_METHOD=POST SCRIPT_NAME=\n",
            result.errorOutput);
  EXPECT_LT(result.peakKilobytes, 64 * 1024);
}

TEST(Program, FieldListGrowsOnce) {
  // 4 MiB of '=' make 4,194,304 fields, almost all empty. A query string's
  // field after them must not make the list grow a second time, which would
  // hold the old list and a moved copy at once: both requests peak alike.
  const std::string body(4 * 1024 * 1024, '=');
  const std::vector<std::string> post = FormPost(body.size());
  long peaks[2] = {0, 0};
  for (int withQuery = 0; withQuery < 2; ++withQuery) {
    SCOPED_TRACE(withQuery ? "with a query string" : "body alone");
    std::vector<std::string> environment = post;
    if (withQuery) environment.push_back("QUERY_STRING=a=1");
    ChildResult result = RunChild({environment, body}, Output::kPipe);
    ASSERT_TRUE(result.exited) << Describe(result);
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(ExpectedEnvironmentPage("", environment), result.output);
    peaks[withQuery] = result.peakKilobytes;
  }
  std::printf("peak with the body alone %ld KiB, with a query string as well %ld KiB\n", peaks[0], peaks[1]);
  EXPECT_LE(std::max(peaks[0], peaks[1]), std::min(peaks[0], peaks[1]) * 115 / 100);
}

// The arguments and terminals a real start gives: argv and isatty reach
// the program through its main and its seam.
TEST(Program, AStartByHandIsToldApartFromAServersStart) {
  const std::string version = std::string("envpage ") + ENVPAGE_VERSION + "\n";
  const std::vector<std::string> cgi = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=--help"};
  const std::string cgiPage = ExpectedEnvironmentPage("", cgi);
  const std::vector<std::string> shell = {"HOME=/root", "ENVPAGE_FASTCGI_WORKERS=4"};
  const std::string expectedServer =
      "envpage: expected a web server: ENVPAGE_FASTCGI_WORKERS is set, but a FastCGI responder needs a listening "
      "socket as standard input or from systemd; so it wrote the page of its own environment (envpage --help)\n";
  const std::string failed =
      ": failure 65001: Invalid data passed to UrlDecode() function. REQUEST_METHOD=GET SCRIPT_NAME=\n";
  const std::vector<std::string> malformed = {"REQUEST_METHOD=GET", "QUERY_STRING=q=%zz"};
  const struct {
    const char* label;
    std::vector<std::string> environment;
    std::optional<std::vector<std::string>> arguments;
    Input input;
    int status;
    std::string output;  // "" with a status of 1: the error page, not compared here
    std::string errors;
  } cases[] = {
      {"--version by hand", {}, std::vector<std::string>{ENVPAGE_PATH, "--version"}, Input::kPipe, 0, version, ""},
      {"?--help under CGI", cgi, std::vector<std::string>{ENVPAGE_PATH, "--help"}, Input::kPipe, 0, cgiPage, ""},
      {"?--help under CGI, at a terminal", cgi, std::vector<std::string>{ENVPAGE_PATH, "--help"}, Input::kTerminal, 0,
       cgiPage, ""},
      {"by hand at a terminal", shell, std::nullopt, Input::kTerminal, 0, ExpectedEnvironmentPage("", shell),
       expectedServer},
      {"by hand, no terminal", shell, std::nullopt, Input::kPipe, 0, ExpectedEnvironmentPage("", shell), ""},
      {"argv[0] names the log's program", malformed, std::vector<std::string>{"/srv/cgi-bin/mypage"}, Input::kPipe,
       1, "", "mypage" + failed},
      {"no argv[0]: the executable's name", malformed, std::vector<std::string>{}, Input::kPipe, 1, "",
       "envpage" + failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChildRun run{.environment = c.environment, .inputKind = c.input, .errorOutput = ErrorOutput::kCaptured};
    run.arguments = c.arguments;
    ChildResult result = RunChild(run, Output::kPipe);
    ASSERT_TRUE(result.exited) << Describe(result);
    EXPECT_EQ(c.status, result.exitStatus);
    if (c.status == 0) EXPECT_EQ(c.output, result.output);
    else EXPECT_EQ(0u, result.output.rfind("Status: 500 Internal Server Error\r\n", 0)) << result.output;
    EXPECT_EQ(c.errors, result.errorOutput);
  }
}

}  // namespace
