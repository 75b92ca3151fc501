// The program started by a person or by a server: --help and --version
// only where no server set the CGI variables, the line on standard error
// for a person at a terminal, and the program's own name heading the
// error log's lines.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "expected_pages.h"
#include "fake_platform.h"
#include "gateway_config.h"
#include "runtime.h"
#include "url_decode.h"

using namespace gateway;

namespace {

const std::string kUsageStart = "Usage: envpage [--help | --version]\n";

const std::string kVersionLine = std::string("envpage ") + kVersion + "\n";

const std::string kNoServer =
    "envpage: expected a web server: no GATEWAY_INTERFACE or REQUEST_METHOD, and no listening socket; "
    "so it wrote the page of its own environment (envpage --help)\n";

struct Start {
  const char* label;
  std::vector<std::string> environment;
  std::vector<std::string> arguments;  // argv, argv[0] first
  bool inputTerminal = false;
  bool outputTerminal = false;
};

int RunStart(const Start& start) {
  ResetGateway();
  fake.environment = start.environment;
  fake.inputTerminal = start.inputTerminal;
  fake.outputTerminal = start.outputTerminal;
  return RunMain(start.arguments);
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }
};

// Answered for a person: the exit status, standard output and error exactly.
struct Answered {
  Start start;
  int status;
  std::string output;  // where it starts with kUsageStart, the whole usage
  std::string errors;
};

TEST_F(UsageTest, StartedByHandArgumentsAreAnswered) {
  const std::vector<Answered> cases = {
      {{"--version", {}, {"envpage", "--version"}}, 0, kVersionLine, ""},
      {{"--version from a path, at a terminal", {}, {"/usr/lib/cgi-bin/envpage", "--version"}, true, true},
       0, kVersionLine, ""},
      {{"--version of a page on the gateway", {}, {"/srv/cgi-bin/fields", "--version"}},
       0, std::string("fields (envpage gateway ") + kVersion + ")\n", ""},
      {{"--help", {"PATH=/bin", "ENVPAGE_FASTCGI_WORKERS=4"}, {"envpage", "--help"}}, 0, kUsageStart, ""},
      {{"-h", {}, {"envpage", "-h"}}, 0, kUsageStart, ""},
      {{"the first of two known ones", {}, {"envpage", "--version", "--help"}}, 0, kVersionLine, ""},
      {{"an unknown option", {}, {"envpage", "--verbose"}}, 2, "",
       "envpage: no argument \"--verbose\": it takes --help or --version, and a web server gives it none\n"},
      {{"an unknown one after a known one", {}, {"envpage", "--help", "x\ny"}}, 2, "",
       "envpage: no argument \"x\\x0ay\": it takes --help or --version, and a web server gives it none\n"},
  };
  for (const Answered& c : cases) {
    SCOPED_TRACE(c.start.label);
    EXPECT_EQ(c.status, RunStart(c.start));
    if (c.output == kUsageStart) {
      EXPECT_EQ(0u, fake.output.rfind(kUsageStart, 0)) << fake.output;
    } else {
      EXPECT_EQ(c.output, fake.output);
    }
    EXPECT_EQ(c.errors, fake.errorOutput);
  }
}

TEST_F(UsageTest, TheUsageNamesTheModesTheSettingsAndTheDocuments) {
  ASSERT_EQ(0, RunStart({"--help", {}, {"envpage", "--help"}}));
  for (const char* named : {"CGI", "GATEWAY_INTERFACE", "REQUEST_METHOD", "--version", "man envpage",
                            "docs/fastcgi.md", "docs/servers.md"}) {
    EXPECT_NE(std::string::npos, fake.output.find(named)) << named << " is not in the usage";
  }
  // The FastCGI mode and its settings as the program's serving backend has
  // them: on sockets, on named pipes, or none.
  const std::string_view mechanism = kServingMechanism;
  struct Named {
    const char* text;
    bool onSockets;
    bool onPipes;
  };
  for (const Named& named : std::initializer_list<Named>{{"FastCGI  with", true, true},
                                                         {"ENVPAGE_FASTCGI_BODY_DIR", true, true},
                                                         {"TMPDIR", true, true},
                                                         {"LISTEN_FDS", true, false},
                                                         {"LISTEN_PID", true, false},
                                                         {"ENVPAGE_FASTCGI_WORKERS", true, false},
                                                         {"FCGI_WEB_SERVER_ADDRS", true, false},
                                                         {"_FCGI_SHUTDOWN_EVENT_", false, true}}) {
    const bool want = mechanism == "epoll" ? named.onSockets : mechanism == "named_pipe" ? named.onPipes : false;
    EXPECT_EQ(want, fake.output.find(named.text) != std::string::npos) << named.text;
  }
  // Lines a terminal of 80 columns shows whole.
  std::size_t start = 0;
  for (std::size_t end; (end = fake.output.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << fake.output.substr(start, end - start);
  }
  EXPECT_EQ(fake.output.size(), start) << "the usage does not end in a line feed";
}

// With a server's variables set, arguments are a query string's words: the
// answer is the one the same environment gets with no arguments.
TEST_F(UsageTest, UnderCgiArgumentsNeverChangeTheAnswer) {
  const std::vector<Start> cases = {
      {"?--help", {"REQUEST_METHOD=GET", "GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=--help"}, {"envpage", "--help"}},
      {"?--version, REQUEST_METHOD alone", {"REQUEST_METHOD=GET", "QUERY_STRING=--version"}, {"envpage", "--version"}},
      {"GATEWAY_INTERFACE alone", {"GATEWAY_INTERFACE=CGI/1.1"}, {"envpage", "-h"}},
      {"REQUEST_METHOD set but empty", {"REQUEST_METHOD="}, {"envpage", "--help"}},
      {"an unknown word", {"REQUEST_METHOD=GET", "QUERY_STRING=--verbose"}, {"envpage", "--verbose"}},
      {"a failing request at a terminal", {"REQUEST_METHOD=GET", "QUERY_STRING=--help&q=%zz"},
       {"envpage", "--help&q=%zz"}, true, true},
  };
  for (const Start& c : cases) {
    SCOPED_TRACE(c.label);
    Start plain = c;
    plain.arguments = {"envpage"};
    plain.inputTerminal = plain.outputTerminal = false;
    const int plainStatus = RunStart(plain);
    const std::string plainOutput = fake.output;
    const std::string plainErrors = fake.errorOutput;
    EXPECT_EQ(0u, plainOutput.rfind("Status: ", 0)) << plainOutput;
    EXPECT_EQ(plainStatus, RunStart(c));
    EXPECT_EQ(plainOutput, fake.output);
    EXPECT_EQ(plainErrors, fake.errorOutput);
  }
}

// Started by hand with no arguments: the page as a server would get it,
// and one line after it where a terminal says a person is there.
TEST_F(UsageTest, StartedByHandFromATerminalTheLogSaysAServerWasExpected) {
  const std::string workers =
      "envpage: expected a web server: ENVPAGE_FASTCGI_WORKERS is set, but a FastCGI responder needs a listening "
      "socket as standard input or from systemd; so it wrote the page of its own environment (envpage --help)\n";
  const struct {
    Start start;
    std::string errors;
  } cases[] = {
      {{"input a terminal", {"HOME=/root"}, {"envpage"}, true, false}, kNoServer},
      {{"output a terminal", {"HOME=/root"}, {"envpage"}, false, true}, kNoServer},
      {{"no arguments at all", {"HOME=/root"}, {}, true, true}, kNoServer},
      {{"workers asked for", {"HOME=/root", "ENVPAGE_FASTCGI_WORKERS=4"}, {"envpage"}, true, false}, workers},
      {{"workers asked for, empty", {"ENVPAGE_FASTCGI_WORKERS="}, {"envpage"}, false, true}, workers},
      {{"no terminal: a server that sets nothing", {"HOME=/root"}, {"envpage"}}, ""},
      {{"a CGI request at a terminal", {"REQUEST_METHOD=GET"}, {"envpage"}, true, true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.label);
    EXPECT_EQ(0, RunStart(c.start));
    EXPECT_EQ(ExpectedEnvironmentPage("", EscapedAll(c.start.environment)), fake.output);
    EXPECT_EQ(c.errors, fake.errorOutput);
  }
}

// The failure's line in the error log is headed by the program's own name.
TEST_F(UsageTest, TheLogLineNamesTheProgramThatFailed) {
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::string executable;  // the executable's name where argv[0] is missing or empty
    std::string name;
  } cases[] = {
      {"the program", {"/usr/lib/cgi-bin/envpage"}, "", "envpage"},
      {"a page on the gateway", {"/usr/lib/cgi-bin/mypage", "q"}, "", "mypage"},
      {"started without a folder", {"fields"}, "", "fields"},
      {"no argv[0]: the executable's name", {}, "from-exe", "from-exe"},
      {"an empty argv[0]", {""}, "from-exe", "from-exe"},
      {"nothing to tell it by", {}, "", "envpage"},
      {"a name that would break the log's line", {"/x/a\nb"}, "", "a\\x0ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    fake.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=q=%zz", "SCRIPT_NAME=/cgi-bin/x"};
    fake.executableName = c.executable;
    EXPECT_EQ(1, RunMain(c.arguments));
    EXPECT_EQ(c.name + ": failure 65001: Invalid data passed to UrlDecode() function. REQUEST_METHOD=GET "
                       "SCRIPT_NAME=/cgi-bin/x\n",
              fake.errorOutput);
  }
}

}  // namespace
