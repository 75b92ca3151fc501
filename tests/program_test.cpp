// The built program run as a child process with an exact environment, its
// output taken from a pipe or a regular file and compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "expected_pages.h"

namespace {

enum class Output { kPipe, kFile };

struct Result {
  std::string output;
  int exitStatus = -1;  // -1 when the child did not exit normally
  long peakKilobytes = 0;
};

struct Child {
  std::vector<std::string> environment;
  std::string input;
  Output output = Output::kPipe;
  std::string fileBefore;     // bytes already in the output file
  bool closeInput = false;    // the input pipe is closed with nothing in it
  bool closeReader = false;   // nobody reads the output pipe
};

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // the child stopped reading: fine, it read what it wanted
    done += static_cast<std::size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

Result RunProgram(const Child& child) {
  signal(SIGPIPE, SIG_IGN);
  int in[2];
  EXPECT_EQ(0, pipe(in));
  int out[2] = {-1, -1};
  std::string path;
  if (child.output == Output::kPipe) {
    EXPECT_EQ(0, pipe(out));
  } else {
    char name[] = "/tmp/envpage-out-XXXXXX";
    out[1] = mkstemp(name);
    path = name;
    WriteAll(out[1], child.fileBefore);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  if (out[0] >= 0) posix_spawn_file_actions_addclose(&actions, out[0]);

  std::vector<char*> envp;
  for (const std::string& entry : child.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ENVPAGE_PATH), nullptr};
  // The child starts with SIGPIPE at its default action, as under a server,
  // not with the ignore this process set for its own writes.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  EXPECT_EQ(0, posix_spawn(&pid, ENVPAGE_PATH, &actions, &attributes, argv, envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);

  std::thread feeder([&] {
    if (!child.closeInput) WriteAll(in[1], child.input);
    close(in[1]);
  });
  Result result;
  if (out[0] >= 0) {
    if (child.closeReader) close(out[0]);
    else result.output = ReadAll(out[0]);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  feeder.join();
  if (out[0] >= 0 && !child.closeReader) close(out[0]);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.peakKilobytes = usage.ru_maxrss;
  if (!path.empty()) {
    int fd = open(path.c_str(), O_RDONLY);
    result.output = ReadAll(fd);
    close(fd);
    unlink(path.c_str());
  }
  return result;
}

const Output kOutputs[] = {Output::kPipe, Output::kFile};

const char* Name(Output output) { return output == Output::kPipe ? "pipe" : "file"; }

TEST(Program, AnswersTheTypicalRequest) {
  const std::vector<std::string> environment = {
      "SERVER_SOFTWARE=TestServer/1.0", "REQUEST_METHOD=GET", "QUERY_STRING=name=Ann%20Lee",
      "SCRIPT_NAME=/cgi-bin/envpage", "GATEWAY_INTERFACE=CGI/1.1"};
  for (Output output : kOutputs) {
    SCOPED_TRACE(Name(output));
    Result result = RunProgram({environment, "", output});
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(ExpectedEnvironmentPage("TestServer/1.0", environment), result.output);
  }
}

TEST(Program, EscapesMarkupInTheListing) {
  Result result = RunProgram({{"HTTP_USER_AGENT=<script>alert(1)</script>\"&",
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
    Result result = RunProgram(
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
  Result result = RunProgram({environment});
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(ExpectedEnvironmentPage("", environment), result.output);
}

TEST(Program, FailureAfterLinesLeavesOnlyTheErrorPageInAFile) {
  Result result = RunProgram({ManyEntries(32767), "", Output::kFile});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(kOverflowPage, result.output);
}

TEST(Program, FailureAfterLinesFollowsThePartialPageOnAPipe) {
  std::vector<std::string> environment = ManyEntries(32767);
  Result result = RunProgram({environment});
  EXPECT_EQ(1, result.exitStatus);
  std::string partial = ExpectedEnvironmentPage("", environment);
  partial.resize(partial.size() - std::string("<br>\r\n</BODY></HTML>\r\n").size());
  EXPECT_EQ(partial + kOverflowPage, result.output);
}

TEST(Program, KeepsBytesTheFileHeldBefore) {
  const std::string before = "an earlier response that must survive\r\n";
  Child child{{"QUERY_STRING=%4"}, "", Output::kFile, before};
  Result ok = RunProgram(child);
  EXPECT_EQ(before + ExpectedEnvironmentPage("", {"QUERY_STRING=%4"}), ok.output);

  child.environment = ManyEntries(32767);
  Result failed = RunProgram(child);
  EXPECT_EQ(1, failed.exitStatus);
  EXPECT_EQ(before + kOverflowPage, failed.output);
}

TEST(Program, ReadsNoFurtherThanTheDeclaredLength) {
  Result result = RunProgram({{"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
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
  Result result = RunProgram({environment, body});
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
    Result result = RunProgram(child);
    EXPECT_EQ(1, result.exitStatus);
    std::string arrived = closed ? "0" : "3";
    EXPECT_EQ(ExpectedErrorPage("", "Request body ended after " + arrived +
                                        " of 10 bytes. Error Number =  65005",
                                ADMIN_ADDRESS),
              result.output);
  }
}

TEST(Program, HugeDeclaredLengthWithASmallBody) {
  Result result = RunProgram({{"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"}, "0123456789"});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(ExpectedErrorPage("", "Request body ended after 10 of 2147483647 bytes. Error Number =  65005",
                              ADMIN_ADDRESS),
            result.output);
  EXPECT_LT(result.peakKilobytes, 64 * 1024);
}

TEST(Program, SurvivesAReaderThatHasGone) {
  Child child{ManyEntries(20000)};
  child.closeReader = true;
  Result result = RunProgram(child);
  EXPECT_EQ(0, result.exitStatus) << "ended by a signal, or not at all";
}

}  // namespace
