// envpage.exe started by a Windows driver with CreateProcess: the rows of
// the shared table (tests/program_cases.h) on pipes and files, and what
// only Windows has: handles that may only append, pipes in no-wait and in
// message mode, and variables as long as the environment block allows.
// Output is compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "expected_pages.h"
#include "program_cases.h"
#include "run_program.h"

namespace {

const std::vector<ProgramCase>& Cases() {
  static const std::vector<ProgramCase> cases = ProgramCases();
  return cases;
}

// The listing the program must write: the given entries, then whatever the
// platform added after them. Only a page lists them all.
std::vector<std::string> Listed(const ProgramCase& c) {
  return c.answer == Answer::kPage ? ReceivedEnvironment(c.environment) : c.environment;
}

struct Column {
  const char* name;  // the test's name
  Channel input;
  Channel output;
  std::string before{};      // in the output file before the child starts
  bool readerGone = false;   // nobody reads the output pipe: only the exit code counts
};

void PrintTo(const Column& column, std::ostream* out) { *out << column.name; }

const std::string kEarlier = "an earlier response that must survive\r\n";

const Column kColumns[] = {
    {"Pipe", Channel::kPipe, Channel::kPipe},
    {"ReaderGone", Channel::kPipe, Channel::kPipe, "", true},
    {"File", Channel::kPipe, Channel::kFile},
    {"FileWithEarlierBytes", Channel::kPipe, Channel::kFile, kEarlier},
    {"AppendOnlyFile", Channel::kPipe, Channel::kAppendOnlyFile, kEarlier},
    {"InputFromAFile", Channel::kFile, Channel::kPipe},
};

// Whether a handle opened with FILE_APPEND_DATA alone may set the end of
// its file. Windows asks for FILE_WRITE_DATA there; wine does not.
bool AppendOnlyHandleCutsItsFile() {
  static const bool cuts = [] {
    char folder[MAX_PATH];
    char name[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "cut", 0, name);
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    DWORD n = 0;
    WriteFile(file, "abcdef", 6, &n, nullptr);
    CloseHandle(file);
    file = CreateFileA(name, FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFilePointer(file, 2, nullptr, FILE_BEGIN);
    const BOOL cut = SetEndOfFile(file);
    CloseHandle(file);
    DeleteFileA(name);
    std::printf("an append-only handle %s the end of its file here\n", cut ? "sets" : "may not set");
    return cut != FALSE;
  }();
  return cuts;
}

// What the output holds afterwards. Where an append-only handle may not set
// the end of its file, what went out of a page past the holding bound stays
// there, as on a pipe.
std::string ExpectedOutput(const ProgramCase& c, const Column& column) {
  const bool rewinds =
      column.output == Channel::kFile || (column.output == Channel::kAppendOnlyFile && AppendOnlyHandleCutsItsFile());
  return column.before + ExpectedResponse(c, Listed(c), rewinds, ADMIN_ADDRESS);
}

class WindowsEveryCase : public ::testing::TestWithParam<Column> {};

TEST_P(WindowsEveryCase, EndsWithTheDocumentedStatusAndTheRightBytes) {
  const Column& column = GetParam();
  for (const ProgramCase& c : Cases()) {
    if (!c.onWindows) continue;
    SCOPED_TRACE(c.label);
    Child child{c.environment, c.input, column.input, column.output, column.before};
    child.closeReader = column.readerGone;
    Result result = RunProgram(child);
    EXPECT_EQ(static_cast<DWORD>(ExitStatusOf(c)), result.exitCode);
    if (!column.readerGone) {
      EXPECT_TRUE(SameBytes(ExpectedOutput(c, column), result.output));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, WindowsEveryCase, ::testing::ValuesIn(kColumns),
                         [](const ::testing::TestParamInfo<Column>& info) { return std::string(info.param.name); });

// Arguments count only without the CGI variables: a query string's words
// under IIS never change the page.
TEST(WindowsProgram, VersionByHandAndThePageUnderCgi) {
  Child byHand{{}};
  byHand.arguments = "--version";
  Result version = RunProgram(byHand);
  EXPECT_EQ(0u, version.exitCode);
  EXPECT_EQ(std::string("envpage ") + ENVPAGE_VERSION + "\n", version.output);

  // It serves FastCGI on the pipe mod_fcgid and IIS hand it, and its usage
  // offers that mode.
  Child help{{}};
  help.arguments = "--help";
  Result usage = RunProgram(help);
  EXPECT_EQ(0u, usage.exitCode);
  EXPECT_EQ(0u, usage.output.rfind("Usage: envpage [--help | --version]", 0)) << usage.output;
  EXPECT_NE(std::string::npos, usage.output.find("named pipe")) << usage.output;
  EXPECT_NE(std::string::npos, usage.output.find("_FCGI_SHUTDOWN_EVENT_")) << usage.output;
  EXPECT_EQ(std::string::npos, usage.output.find("LISTEN_FDS")) << usage.output;

  const std::vector<std::string> cgi = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=--help"};
  Child underCgi{cgi};
  underCgi.arguments = "--help";
  Result page = RunProgram(underCgi);
  EXPECT_EQ(0u, page.exitCode);
  EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage("", EscapedAll(ReceivedEnvironment(cgi))), page.output));
}

TEST(WindowsProgram, LongestEnvironmentIsListed) {
  // 32,766 entries is the most the listing takes; how many wine adds is
  // learnt first, so the child receives exactly that many.
  const std::size_t added = ReceivedEnvironment({"A=1"}).size() - 1;
  const std::vector<std::string> environment = NumberedEntries(32766 - added);
  const std::vector<std::string> received = ReceivedEnvironment(environment);
  ASSERT_EQ(32766u, received.size());
  Result result = RunProgram({environment});
  EXPECT_EQ(0u, result.exitCode);
  EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage("", EscapedAll(received)), result.output));
}

// Values at and past the 32,767 characters GetEnvironmentVariable can hold;
// the block itself takes them whole.
struct LongCase {
  const char* label;
  std::string entry;
  std::string errorText;  // empty: the page
};

TEST(WindowsProgram, CapturesVariablesAsLongAsTheBlockHolds) {
  const std::string query32767 = "q=" + std::string(32765, 'v');
  const std::string query40000 = "q=" + std::string(39998, 'v');
  const LongCase kCases[] = {
      {"a query string of 32,767 bytes", "QUERY_STRING=" + query32767, ""},
      {"a query string of 40,000 bytes", "QUERY_STRING=" + query40000, ""},
      // Only a value read to its end reaches the malformed escape.
      {"a query string of 32,767 bytes, malformed at its end",
       "QUERY_STRING=" + query32767.substr(0, 32764) + "%zz", kInvalidUrlDataText},
      {"a query string of 40,000 bytes, malformed at its end",
       "QUERY_STRING=" + query40000.substr(0, 39997) + "%zz", kInvalidUrlDataText},
      {"a cookie of 32,767 bytes", "HTTP_COOKIE=" + std::string(32767, 'c'), ""},
      {"a cookie of 40,000 bytes", "HTTP_COOKIE=" + std::string(40000, 'c'), ""},
      // The heading shows the captured value, so it must be whole.
      {"server software of 32,767 bytes", "SERVER_SOFTWARE=" + std::string(32767, 's'), ""},
      {"server software of 40,000 bytes", "SERVER_SOFTWARE=" + std::string(40000, 's'), ""},
  };
  for (const LongCase& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> environment = {"REQUEST_METHOD=GET", c.entry};
    Child child{environment};
    child.timeoutMs = 20000;  // a capture that never ends is a failure, not a wait
    Result result = RunProgram(child);
    if (!c.errorText.empty()) {
      EXPECT_EQ(1u, result.exitCode);
      EXPECT_TRUE(SameBytes(ExpectedErrorPage("", c.errorText, ADMIN_ADDRESS), result.output));
      continue;
    }
    const std::vector<std::string> received = ReceivedEnvironment(environment);
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage(Escaped(VariableIn(received, "SERVER_SOFTWARE")), EscapedAll(received)),
                          result.output));
  }
}

TEST(WindowsProgram, NoWaitPipesAreWaitedOn) {
  // A page of 7.8 MB through an output pipe in no-wait mode read slowly, in
  // small pieces: the pipe is full again and again, and a full no-wait pipe
  // takes nothing and says it succeeded.
  const std::vector<std::string> environment = NumberedEntries(32000, 232);
  const std::string page = ExpectedEnvironmentPage("", EscapedAll(ReceivedEnvironment(environment)));
  ASSERT_GT(page.size(), 7800000u);
  Child slow{environment};
  slow.output = Channel::kNoWaitPipe;
  slow.drainPiece = 4096;
  slow.drainPauseMs = 1;
  Result out = RunProgram(slow);
  EXPECT_EQ(0u, out.exitCode);
  EXPECT_TRUE(SameBytes(page, out.output));

  // A body arriving one byte every 50 ms on an input pipe in no-wait mode,
  // which is empty between the bytes and says so at once; the malformed
  // escape at its end shows it was read to the end.
  const std::string body = "a=1&b=%41%42&c=%zz";
  Child trickle{FormPost(body.size()), body, Channel::kNoWaitPipe};
  trickle.feedPiece = 1;
  trickle.feedPauseMs = 50;
  Result in = RunProgram(trickle);
  EXPECT_EQ(1u, in.exitCode);
  EXPECT_TRUE(SameBytes(ExpectedErrorPage("", kInvalidUrlDataText, ADMIN_ADDRESS), in.output));

  // The writer going away is the end of the input, not one more "empty for now".
  Child early{FormPost(body.size() + 10), body, Channel::kNoWaitPipe};
  early.feedPiece = 1;
  early.feedPauseMs = 50;
  early.timeoutMs = 20000;
  Result ended = RunProgram(early);
  EXPECT_EQ(1u, ended.exitCode);
  EXPECT_TRUE(SameBytes(ExpectedErrorPage("", ShortBodyText(body.size(), body.size() + 10), ADMIN_ADDRESS),
                        ended.output));
}

TEST(WindowsProgram, ReadsAMessageLongerThanOneRead) {
  // One message of 65,537 bytes, one more than the body's first read asks
  // for: that read ends with ERROR_MORE_DATA, and its bytes count.
  std::string good = "a=";
  good.resize(65537, 'x');
  std::string bad = good;
  bad.replace(bad.size() - 5, 5, "&q=%z");
  struct MessageCase {
    const char* label;
    std::string body;
    std::string errorText;
  };
  const MessageCase kCases[] = {
      {"a well-formed body", good, ""},
      {"a malformed escape in its last bytes", bad, kInvalidUrlDataText},
  };
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(65537u, c.body.size());
    const std::vector<std::string> environment = FormPost(c.body.size());
    Result result = RunProgram({environment, c.body, Channel::kMessagePipe});
    if (c.errorText.empty()) {
      EXPECT_EQ(0u, result.exitCode);
      EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage("", EscapedAll(ReceivedEnvironment(environment))), result.output));
    } else {
      EXPECT_EQ(1u, result.exitCode);
      EXPECT_TRUE(SameBytes(ExpectedErrorPage("", c.errorText, ADMIN_ADDRESS), result.output));
    }
  }
}

}  // namespace
