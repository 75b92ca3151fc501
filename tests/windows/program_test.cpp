// envpage.exe started the way a Windows web server starts it: CreateProcess
// with an explicit environment block, standard input from a pipe or a file,
// standard output to a pipe or to a file opened with CreateFile. The output
// is compared byte for byte.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expected_pages.h"

namespace {

enum class Channel { kPipe, kFile };

const char* Name(Channel channel) { return channel == Channel::kPipe ? "pipe" : "file"; }

const Channel kChannels[] = {Channel::kPipe, Channel::kFile};

struct Child {
  std::vector<std::string> environment;
  std::string input{};
  Channel inputChannel = Channel::kPipe;
  Channel output = Channel::kPipe;
  std::string fileBefore{};  // bytes already in the output file, before its position
  bool closeReader = false;  // nobody reads the output pipe
  const char* program = "envpage.exe";
};

struct Result {
  std::string output;
  DWORD exitCode = 0xffffffff;
};

constexpr DWORD kChildTimeoutMs = 120000;

// A file in the folder of this test program, where the build puts the
// programs it starts.
std::string Beside(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  folder.resize(folder.find_last_of("\\/") + 1);
  return folder + name;
}

std::string EnvironmentBlock(const std::vector<std::string>& entries) {
  std::string block;
  for (const std::string& entry : entries) {
    block += entry;
    block.push_back('\0');
  }
  block.push_back('\0');
  if (entries.empty()) block.push_back('\0');
  return block;
}

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// A temporary file the child inherits, holding the given bytes with its
// position at their end; deleted when the last handle to it is closed.
HANDLE TemporaryFile(const std::string& contents) {
  char folder[MAX_PATH];
  char name[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  GetTempFileNameA(folder, "env", 0, name);
  HANDLE file =
      CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, file) << "CreateFile error " << GetLastError();
  DWORD written = 0;
  if (!contents.empty()) {
    EXPECT_TRUE(WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
  }
  return file;
}

std::string ReadToEnd(HANDLE handle) {
  std::string bytes;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  return bytes;
}

struct Feed {
  HANDLE pipe;
  const std::string* bytes;
};

DWORD WINAPI FeedInput(void* context) {
  Feed* feed = static_cast<Feed*>(context);
  std::size_t done = 0;
  while (done < feed->bytes->size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(feed->bytes->size() - done, 1 << 20));
    // A failure means the child stopped reading: it read what it wanted.
    if (!WriteFile(feed->pipe, feed->bytes->data() + done, chunk, &n, nullptr) || n == 0) break;
    done += n;
  }
  CloseHandle(feed->pipe);
  return 0;
}

struct Drain {
  HANDLE pipe;
  std::string bytes;
};

DWORD WINAPI DrainOutput(void* context) {
  Drain* drain = static_cast<Drain*>(context);
  drain->bytes = ReadToEnd(drain->pipe);
  return 0;
}

// A pipe with one end for the child to inherit; ours is kept from it, so
// closing ours ends the pipe for the child.
void MakePipe(HANDLE* child_end, HANDLE* our_end, bool child_reads) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  *child_end = child_reads ? read : write;
  *our_end = child_reads ? write : read;
  SetHandleInformation(*our_end, HANDLE_FLAG_INHERIT, 0);
}

Result RunProgram(const Child& child) {
  Result result;
  HANDLE child_in = nullptr;
  HANDLE feed_pipe = nullptr;
  if (child.inputChannel == Channel::kPipe) {
    MakePipe(&child_in, &feed_pipe, true);
  } else {
    child_in = TemporaryFile(child.input);
    SetFilePointer(child_in, 0, nullptr, FILE_BEGIN);
  }

  HANDLE child_out = nullptr;
  HANDLE drain_pipe = nullptr;
  if (child.output == Channel::kPipe) {
    MakePipe(&child_out, &drain_pipe, false);
    if (child.closeReader) {
      CloseHandle(drain_pipe);
      drain_pipe = nullptr;
    }
  } else {
    child_out = TemporaryFile(child.fileBefore);
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = nullptr;
  std::string program = Beside(child.program);
  std::string command_line = "\"" + program + "\"";
  std::string block = EnvironmentBlock(child.environment);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, block.data(),
                                nullptr, &startup, &process);
  EXPECT_TRUE(started) << "CreateProcess " << program << ": error " << GetLastError();
  if (child.output == Channel::kPipe) CloseHandle(child_out);
  if (child.inputChannel == Channel::kPipe) CloseHandle(child_in);

  HANDLE feeder = nullptr;
  Feed feed{feed_pipe, &child.input};
  if (feed_pipe != nullptr) feeder = CreateThread(nullptr, 0, FeedInput, &feed, 0, nullptr);
  HANDLE drainer = nullptr;
  Drain drain{drain_pipe, {}};
  if (drain_pipe != nullptr) drainer = CreateThread(nullptr, 0, DrainOutput, &drain, 0, nullptr);

  if (started) {
    if (WaitForSingleObject(process.hProcess, kChildTimeoutMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << child.program << " did not end within " << kChildTimeoutMs << " ms";
      TerminateProcess(process.hProcess, 0xdead);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE thread : {feeder, drainer}) {
    if (thread == nullptr) continue;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (drain_pipe != nullptr) {
    result.output = std::move(drain.bytes);
    CloseHandle(drain_pipe);
  }
  if (child.output == Channel::kFile) {
    SetFilePointer(child_out, 0, nullptr, FILE_BEGIN);
    result.output = ReadToEnd(child_out);
    CloseHandle(child_out);
  }
  if (child.inputChannel == Channel::kFile) CloseHandle(child_in);
  return result;
}

// What a child started with this environment block really receives, in
// order: Windows passes the block as it is, wine appends variables of its
// own after it.
std::vector<std::string> ReceivedEnvironment(const std::vector<std::string>& given) {
  Child probe{given};
  probe.program = "print_environment.exe";
  Result result = RunProgram(probe);
  EXPECT_EQ(0u, result.exitCode);
  std::vector<std::string> received;
  for (std::size_t start = 0; start < result.output.size();) {
    std::size_t end = result.output.find('\0', start);
    if (end == std::string::npos) end = result.output.size();
    received.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_GE(received.size(), given.size());
  EXPECT_TRUE(std::equal(given.begin(), given.end(), received.begin(),
                         received.begin() + std::min(given.size(), received.size())))
      << "the child did not receive the given block first, as given (ANSI code page " << GetACP() << ")";
  return received;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The listing the program must write: the given entries as the test spells
// them out escaped, then whatever the platform added after them.
std::vector<std::string> ExpectedListing(const std::vector<std::string>& given_escaped,
                                         const std::vector<std::string>& received) {
  std::vector<std::string> listing = given_escaped;
  for (std::size_t i = given_escaped.size(); i < received.size(); ++i) {
    listing.push_back(Escaped(received[i]));
  }
  return listing;
}

// Byte-for-byte comparison that shows only the surroundings of the first
// difference: the long listings run to half a megabyte.
::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(want.size(), got.size());
  std::size_t at = std::mismatch(want.begin(), want.begin() + common, got.begin()).first - want.begin();
  const std::size_t from = at < 160 ? 0 : at - 160;
  return ::testing::AssertionFailure()
         << "outputs differ from byte " << at << " (" << want.size() << " bytes wanted, " << got.size()
         << " got)\n  wanted: " << ::testing::PrintToString(want.substr(from, 320))
         << "\n     got: " << ::testing::PrintToString(got.substr(std::min(from, got.size()), 320));
}

std::vector<std::string> ManyEntries(int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back('V' + n + '=' + n);
  }
  return entries;
}

const std::string kOverflowPage =
    ExpectedErrorPage("", "Arithmetic overflow. Error Number =  65002", ADMIN_ADDRESS);

TEST(WindowsProgram, AnswersTheTypicalRequest) {
  const std::vector<std::string> environment = {
      "SERVER_SOFTWARE=Microsoft-IIS/10.0", "REQUEST_METHOD=GET", "QUERY_STRING=name=Ann%20Lee",
      "SCRIPT_NAME=/cgi-bin/envpage.exe", "GATEWAY_INTERFACE=CGI/1.1"};
  const std::vector<std::string> received = ReceivedEnvironment(environment);
  for (Channel output : kChannels) {
    SCOPED_TRACE(Name(output));
    Result result = RunProgram({environment, "", Channel::kPipe, output});
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_TRUE(
        SameBytes(ExpectedEnvironmentPage("Microsoft-IIS/10.0", ExpectedListing(environment, received)),
                  result.output));
  }
}

TEST(WindowsProgram, EscapesMarkupAndKeepsCodePageBytes) {
  // Bytes of the ANSI code page go through as they are, those it leaves
  // undefined included.
  const std::vector<std::string> environment = {"HTTP_USER_AGENT=<script>alert(1)</script>\"&",
                                                "SERVER_SOFTWARE=S<1>", "\x01\x7f\xff=\xe9",
                                                "\x81\x8d\x90=\x9d"};
  const std::vector<std::string> received = ReceivedEnvironment(environment);
  Result result = RunProgram({environment});
  EXPECT_EQ(0u, result.exitCode);
  EXPECT_TRUE(
      SameBytes(ExpectedEnvironmentPage(
                    "S&lt;1&gt;",
                    ExpectedListing({"HTTP_USER_AGENT=&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;",
                                     "SERVER_SOFTWARE=S&lt;1&gt;", "\x01\x7f\xff=\xe9", "\x81\x8d\x90=\x9d"},
                                    received)),
                result.output));
}

TEST(WindowsProgram, MalformedEscapeGivesTheErrorPage) {
  for (Channel output : kChannels) {
    SCOPED_TRACE(Name(output));
    Result result =
        RunProgram({{"REQUEST_METHOD=GET", "QUERY_STRING=name=%ZZ", "SCRIPT_NAME=/cgi-bin/<env>page.exe"},
                    "",
                    Channel::kPipe,
                    output});
    EXPECT_EQ(1u, result.exitCode);
    EXPECT_TRUE(
        SameBytes(ExpectedErrorPage("/cgi-bin/&lt;env&gt;page.exe", kInvalidUrlDataText, ADMIN_ADDRESS),
                  result.output));
  }
}

std::vector<std::string> PostEnvironment(std::size_t length) {
  return {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
          "CONTENT_LENGTH=" + std::to_string(length)};
}

std::string LargeBodyWithABadEscapeAtTheEnd() {
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += "f=" + std::to_string(body.size()) + "&";
  return body + "bad=%zz";  // decoding reaches the very end of the body
}

struct BodyCase {
  const char* label;
  std::string body;
  std::size_t declared;
  std::string errorText;  // empty: the page is rendered
};

const std::string kLargeBody = LargeBodyWithABadEscapeAtTheEnd();

const BodyCase kBodyCases[] = {
    {"whole body is read and split", kLargeBody, kLargeBody.size(), kInvalidUrlDataText},
    {"nothing past the declared length", "a=1&b=%zz", 3, ""},
    {"body ends early", "a=1", 10, "Request body ended after 3 of 10 bytes. Error Number =  65005"},
    {"no body at all", "", 10, "Request body ended after 0 of 10 bytes. Error Number =  65005"},
};

TEST(WindowsProgram, ReadsThePostBodyFromAPipeAndAFile) {
  for (Channel input : kChannels) {
    for (const BodyCase& c : kBodyCases) {
      SCOPED_TRACE(std::string(Name(input)) + ": " + c.label);
      const std::vector<std::string> environment = PostEnvironment(c.declared);
      Result result = RunProgram({environment, c.body, input});
      if (c.errorText.empty()) {
        EXPECT_EQ(0u, result.exitCode);
        EXPECT_TRUE(SameBytes(
            ExpectedEnvironmentPage("", ExpectedListing(environment, ReceivedEnvironment(environment))),
            result.output));
      } else {
        EXPECT_EQ(1u, result.exitCode);
        EXPECT_TRUE(SameBytes(ExpectedErrorPage("", c.errorText, ADMIN_ADDRESS), result.output));
      }
    }
  }
}

TEST(WindowsProgram, LongestEnvironmentIsListed) {
  // 32,766 entries is the most the listing takes; how many wine adds is
  // learnt first, so the child receives exactly that many.
  const std::size_t added = ReceivedEnvironment({"A=1"}).size() - 1;
  const std::vector<std::string> environment = ManyEntries(32766 - static_cast<int>(added));
  const std::vector<std::string> received = ReceivedEnvironment(environment);
  ASSERT_EQ(32766u, received.size());
  Result result = RunProgram({environment});
  EXPECT_EQ(0u, result.exitCode);
  EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage("", ExpectedListing(environment, received)), result.output));
}

TEST(WindowsProgram, FailureAfterLinesLeavesOnlyTheErrorPageInAFile) {
  Result result = RunProgram({ManyEntries(32767), "", Channel::kPipe, Channel::kFile});
  EXPECT_EQ(1u, result.exitCode);
  EXPECT_TRUE(SameBytes(kOverflowPage, result.output));
}

TEST(WindowsProgram, FailureAfterLinesReplacesAHeldPageOnAPipe) {
  Result held = RunProgram({ManyEntries(32767)});
  EXPECT_EQ(1u, held.exitCode);
  EXPECT_TRUE(SameBytes(kOverflowPage, held.output));

  // Past the holding bound of 1 MiB the partial page has gone out. All
  // 32,767 given entries are listed before the counter overflows on asking
  // for the next; what wine adds after them never shows.
  std::vector<std::string> environment = ManyEntries(32767);
  for (std::string& entry : environment) entry.resize(48, '.');
  Result sent = RunProgram({environment});
  EXPECT_EQ(1u, sent.exitCode);
  std::string partial = ExpectedEnvironmentPage("", environment);
  partial.resize(partial.size() - std::string("<br>\r\n</BODY></HTML>\r\n").size());
  EXPECT_TRUE(SameBytes(partial + kOverflowPage, sent.output));
}

TEST(WindowsProgram, KeepsBytesTheFileHeldBefore) {
  const std::string before = "an earlier response that must survive\r\n";
  Child child{{"QUERY_STRING=%4"}, "", Channel::kPipe, Channel::kFile, before};
  Result ok = RunProgram(child);
  EXPECT_EQ(0u, ok.exitCode);
  EXPECT_TRUE(
      SameBytes(before + ExpectedEnvironmentPage(
                             "", ExpectedListing(child.environment, ReceivedEnvironment(child.environment))),
                ok.output));

  child.environment = ManyEntries(32767);
  Result failed = RunProgram(child);
  EXPECT_EQ(1u, failed.exitCode);
  EXPECT_TRUE(SameBytes(before + kOverflowPage, failed.output));
}

TEST(WindowsProgram, SurvivesAReaderThatHasGone) {
  Child child{ManyEntries(20000)};
  child.closeReader = true;
  Result result = RunProgram(child);
  EXPECT_EQ(0u, result.exitCode) << "ended abnormally, or not at all";
}

}  // namespace
