// The whole program as a child process on every kind of standard handle a
// server or a broken peer may give it: pipes, a socket and files, closed,
// full, non-blocking, slow or abandoned, opened for appending, shared with
// the input or under a size limit; and environments holding every byte.
// Whatever the peer does, the process must end by itself, never by a
// signal, with the documented status, and every byte it can deliver must be
// the right one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_pages.h"
#include "program_cases.h"

namespace {

using std::chrono::milliseconds;

const std::vector<ProgramCase>& Cases() {
  static const std::vector<ProgramCase> cases = ProgramCases();
  return cases;
}

// One kind of output, with what a file held before the program started.
struct Column {
  const char* name;  // the test's name
  Output output;
  std::string before;  // in a file, before its position (the position, for appending)
  std::string after;   // in a file, after its position
  milliseconds pause{0};         // between reads of the output
  std::uint64_t sizeLimit = 0;   // RLIMIT_FSIZE; 0: none
  std::uint64_t memoryLimit = 0;  // RLIMIT_AS; 0: none. The column adds cases that run out of it.
};

// gtest shows a column by its name.
void PrintTo(const Column& column, std::ostream* out) { *out << column.name; }

const std::string kEarlier = "an earlier response that must survive\r\n";

const Column kColumns[] = {
    {"Pipe", Output::kPipe},
    // Read slowly, so the pipe is full when the program writes.
    {"NonBlockingPipeReadSlowly", Output::kNonBlockingPipe, "", "", milliseconds(5)},
    {"ReaderGone", Output::kReaderGone},
    {"Closed", Output::kClosed},
    {"DevFull", Output::kDevFull},
    {"Socket", Output::kSocket},
    {"File", Output::kFile},
    {"FileWithEarlierBytes", Output::kFile, kEarlier},
    // Older bytes after the position: longer than a small page, shorter
    // than a large one.
    {"FileOverOlderBytes", Output::kFile, "", std::string(128 * 1024, 'o')},
    {"FileOpenedForAppending", Output::kAppendFile, kEarlier},
    {"TheInputsOwnFile", Output::kInputFile},
    // Smaller than most pages, larger than the error page; then smaller
    // than both.
    {"FileUnderASizeLimit", Output::kFile, "", "", milliseconds(0), 4096},
    {"FileUnderASmallSizeLimit", Output::kFile, "", "", milliseconds(0), 200},
#ifndef ENVPAGE_SANITIZED  // a sanitized program reserves more address space than any such limit
    // Room for every case of the table, not for a field list of millions.
    {"PipeUnderAMemoryLimit", Output::kPipe, "", "", milliseconds(0), 0, 64 << 20},
    {"FileUnderAMemoryLimit", Output::kFile, kEarlier, "", milliseconds(0), 0, 64 << 20},
#endif
};

const std::string kOutOfMemoryText = "Out of memory. Error Number =  65004";

// A form body of n '=' signs: one empty field for each, 64 bytes apiece;
// the environment's entries make the page as long as their count says.
ProgramCase EqualsSigns(std::size_t n, Answer answer, std::size_t entries = 0) {
  return {std::to_string(n) + " '=' signs",
          Joined(Joined(FormPost(n), {"SERVER_SOFTWARE=TestServer/1.0", "SCRIPT_NAME=/cgi-bin/envpage"}),
                 NumberedEntries(entries)),
          std::string(n, '='), answer, answer == Answer::kPage ? "" : kOutOfMemoryText};
}

// The cases a column runs: under a memory limit also ones that outgrow it.
std::vector<ProgramCase> CasesFor(const Column& column) {
  std::vector<ProgramCase> cases = Cases();
  if (column.memoryLimit > 0) cases.push_back(EqualsSigns(4 << 20, Answer::kErrorPage));
  return cases;
}

bool IsStream(Output output) {
  return output == Output::kPipe || output == Output::kNonBlockingPipe || output == Output::kSocket;
}

// How many input bytes the program takes: the body of a POST, never past
// its declared length.
std::size_t BodyBytes(const ProgramCase& c) {
  if (VariableIn(c.environment, "REQUEST_METHOD") != "POST") return 0;
  const std::size_t declared = std::stoull(VariableIn(c.environment, "CONTENT_LENGTH"));
  return std::min(declared, c.input.size());
}

// What the output must hold afterwards: a stream the response; a file the
// bytes before the response's start, the response, and, after a page
// (which never cuts the output), what the file held beyond it.
std::string ExpectedOutput(const ProgramCase& c, const Column& column) {
  const bool toFile = !IsStream(column.output);
  const std::string response = ExpectedResponse(c, c.environment, toFile, ADMIN_ADDRESS);
  std::string before = column.before;
  std::string after = column.after;
  if (column.output == Output::kInputFile) {
    before = c.input.substr(0, BodyBytes(c));
    after = c.input.substr(before.size());
  }
  if (!toFile) return response;
  std::string bytes = before + response;
  if (c.answer == Answer::kPage && after.size() > response.size()) bytes += after.substr(response.size());
  if (column.sizeLimit > 0 && bytes.size() > column.sizeLimit) bytes.resize(column.sizeLimit);
  return bytes;
}

class EveryCase : public ::testing::TestWithParam<Column> {};

TEST_P(EveryCase, EndsWithTheDocumentedStatusAndTheRightBytes) {
  const Column& column = GetParam();
  for (const ProgramCase& c : CasesFor(column)) {
    SCOPED_TRACE(c.label);
    ChildRun run{.environment = c.environment, .input = c.input, .pause = column.pause,
                 .fileBefore = column.before, .fileAfter = column.after, .fileSizeLimit = column.sizeLimit,
                 .memoryLimit = column.memoryLimit};
    ChildResult result = RunChild(run, column.output);
    if (!result.exited) {
      ADD_FAILURE() << Describe(result);
      continue;
    }
    EXPECT_EQ(ExitStatusOf(c), result.exitStatus);
    // The error log: nothing for a page; for an error page one line naming
    // the failure (none where memory ran out before it could be made).
    if (ExitStatusOf(c) == 0) {
      EXPECT_EQ("", result.errorOutput);
    } else if (!result.errorOutput.empty()) {
      EXPECT_EQ(0u, result.errorOutput.rfind("envpage: failure 650", 0)) << result.errorOutput;
      EXPECT_EQ(1, std::count(result.errorOutput.begin(), result.errorOutput.end(), '\n')) << result.errorOutput;
      EXPECT_EQ('\n', result.errorOutput.back());
    }
    const bool delivers = column.output != Output::kReaderGone && column.output != Output::kClosed &&
                          column.output != Output::kDevFull;
    if (!delivers) continue;
    const std::string want = ExpectedOutput(c, column);
    if (want != result.output) {
      std::size_t at = std::mismatch(want.begin(), want.begin() + std::min(want.size(), result.output.size()),
                                     result.output.begin()).first - want.begin();
      ADD_FAILURE() << "got " << result.output.size() << " bytes, want " << want.size()
                    << "; first difference at byte " << at << ": got "
                    << ::testing::PrintToString(result.output.substr(at, 80)) << ", want "
                    << ::testing::PrintToString(want.substr(at, 80));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, EveryCase, ::testing::ValuesIn(kColumns),
                         [](const ::testing::TestParamInfo<Column>& info) { return std::string(info.param.name); });

// Around the limit the memory runs out in the field list, or, with the
// fields in, while the page of 3,000 entries is held: then WriteLine sends
// what it holds and each line as it comes (with this build, from about
// 342 Ki signs to 348 Ki under 24 MiB). Whichever it is, the answer is one
// whole response, the page or the 65004 error page alone.
#ifndef ENVPAGE_SANITIZED
TEST(Fault, RunningOutOfMemoryAnywhereGivesOneWholeAnswer) {
  int pages = 0;
  int errorPages = 0;
  for (std::size_t n = 296 << 10; n <= 360 << 10; n += 2 << 10) {
    const ProgramCase page = EqualsSigns(n, Answer::kPage, 3000);
    SCOPED_TRACE(page.label);
    ChildRun run{.environment = page.environment, .input = page.input, .memoryLimit = 24 << 20};
    ChildResult result = RunChild(run, Output::kPipe);
    ASSERT_TRUE(result.exited) << Describe(result);
    const ProgramCase& answered = result.exitStatus == 0 ? page : EqualsSigns(n, Answer::kErrorPage, 3000);
    EXPECT_EQ(ExpectedResponse(answered, answered.environment, false, ADMIN_ADDRESS), result.output);
    ++(result.exitStatus == 0 ? pages : errorPages);
  }
  // The sizes reach from room to spare to far too little.
  EXPECT_GT(pages, 0);
  EXPECT_GT(errorPages, 0);
}
#endif

// The error log is the server's: whatever happens to it, the response and
// the exit status stay as they are.
TEST(Fault, AStandardErrorClosedOrBrokenChangesNothing) {
  const std::vector<std::string> environment = {"REQUEST_METHOD=GET", "QUERY_STRING=q=%zz", "SCRIPT_NAME=/s"};
  const std::string want = ExpectedErrorPage("/s", kInvalidUrlDataText, ADMIN_ADDRESS);
  for (ErrorOutput error : {ErrorOutput::kClosed, ErrorOutput::kReaderGone, ErrorOutput::kDevFull}) {
    SCOPED_TRACE(static_cast<int>(error));
    ChildResult result = RunChild({.environment = environment, .errorOutput = error}, Output::kPipe);
    ASSERT_TRUE(result.exited) << Describe(result);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(want, result.output);
  }
}

std::string ErrorPage(const std::string& errorText) { return ExpectedErrorPage("", errorText, ADMIN_ADDRESS); }

struct BodyCase {
  const char* label;
  std::string body;        // what is sent
  std::size_t declared;    // CONTENT_LENGTH
  std::string errorText;   // empty for the page
};

std::string LongBody() {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "field" + std::to_string(i) + "=v%41l+" + std::to_string(i) + "&";
  return body;
}

TEST(Fault, InputThatArrivesSlowlyIsReadWhole) {
  const std::string body = LongBody();
  const BodyCase kCases[] = {
      {"whole body", body, body.size(), ""},
      // Decoding reaches the last bytes, so they must have arrived.
      {"bad escape in the last piece", body + "z=%z", body.size() + 4, kInvalidUrlDataText},
      {"input ends early", body, body.size() + 50, ShortBodyText(body.size(), body.size() + 50)},
  };
  for (Input input : {Input::kPipe, Input::kNonBlockingPipe}) {
    for (const BodyCase& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + ", " + Name(input));
      ChildRun run{.environment = FormPost(c.declared), .input = c.body, .inputKind = input,
                   .piece = 5, .pause = milliseconds(10)};
      ChildResult result = RunChild(run, Output::kPipe);
      ASSERT_TRUE(result.exited) << Describe(result);
      EXPECT_EQ(c.errorText.empty() ? 0 : 1, result.exitStatus);
      EXPECT_EQ(c.errorText.empty() ? ExpectedEnvironmentPage("", EscapedAll(run.environment))
                                    : ErrorPage(c.errorText),
                result.output);
    }
  }
}

TEST(Fault, ClosedInputIsAnEmptyOne) {
  ChildRun post{.environment = FormPost(10), .inputKind = Input::kClosed};
  ChildResult failed = RunChild(post, Output::kPipe);
  ASSERT_TRUE(failed.exited) << Describe(failed);
  EXPECT_EQ(1, failed.exitStatus);
  EXPECT_EQ(ErrorPage(ShortBodyText(0, 10)), failed.output);

  // A request with no body never touches the input.
  ChildRun get{.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=a=1"}, .inputKind = Input::kClosed};
  ChildResult page = RunChild(get, Output::kPipe);
  ASSERT_TRUE(page.exited) << Describe(page);
  EXPECT_EQ(0, page.exitStatus);
  EXPECT_EQ(ExpectedEnvironmentPage("", get.environment), page.output);
}

std::string EveryByte() {
  std::string bytes;
  for (int code = 1; code <= 255; ++code) bytes.push_back(static_cast<char>(code));
  return bytes;
}

TEST(Fault, EveryByteIsListedEscaped) {
  const std::string all = EveryByte();
  std::vector<std::string> environment = {"SERVER_SOFTWARE=" + all, "ALL=" + all, all};
  for (int code = 1; code <= 255; ++code) {
    environment.push_back("B" + std::to_string(code) + "=" + std::string(1, static_cast<char>(code)));
  }
  ChildResult result = RunChild({.environment = environment}, Output::kPipe);
  ASSERT_TRUE(result.exited) << Describe(result);
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(ExpectedEnvironmentPage(Escaped(all), EscapedAll(environment)), result.output);
}

TEST(Fault, EveryByteOfTheScriptNameIsEscapedOnTheErrorPage) {
  const std::string all = EveryByte();
  // The query holds every byte too: "%&" in it is a malformed escape.
  ChildResult result =
      RunChild({.environment = {"SCRIPT_NAME=" + all, "QUERY_STRING=q=" + all}}, Output::kPipe);
  ASSERT_TRUE(result.exited) << Describe(result);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(ExpectedErrorPage(Escaped(all), kInvalidUrlDataText, ADMIN_ADDRESS), result.output);
}

}  // namespace
