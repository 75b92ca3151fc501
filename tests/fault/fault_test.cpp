// The whole program against broken peers: standard handles that are closed,
// full, non-blocking, slow or abandoned, and environments holding every
// byte. Whatever the peer does, the process must end by itself, never by a
// signal, with the documented status, and every byte it can deliver must be
// the right one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../expected_pages.h"
#include "child_process.h"

namespace {

using std::chrono::milliseconds;

// A test-side escaping of the four characters, for building expected pages.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::vector<std::string> ManyEntries(int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) entries.push_back("V" + std::to_string(i) + "=<" + std::to_string(i) + ">");
  return entries;
}

std::vector<std::string> EscapedAll(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) out.push_back(Escaped(entry));
  return out;
}

std::string ErrorPage(const std::string& errorText) {
  return ExpectedErrorPage("", errorText, ADMIN_ADDRESS);
}

const std::string kOverflowText = "Arithmetic overflow. Error Number =  65002";

// A request, its exit status and the bytes a pipe and a file must receive.
struct Answer {
  const char* label;
  std::vector<std::string> environment;
  int exitStatus;
  std::string onPipe;
  std::string inFile;
};

std::vector<Answer> Answers() {
  // Larger than a pipe's buffer, so a slow reader makes the writer wait.
  std::vector<std::string> page = ManyEntries(20000);
  std::string pageBytes = ExpectedEnvironmentPage("", EscapedAll(page));

  // Too many entries for the counter: held whole, the failed page is never
  // seen; past the holding bound a pipe has the partial page already.
  std::vector<std::string> tooMany = ManyEntries(32767);
  std::vector<std::string> tooManyLong = tooMany;
  for (std::string& entry : tooManyLong) entry.resize(48, '.');
  std::string partial = ExpectedEnvironmentPage("", EscapedAll(tooManyLong));
  partial.resize(partial.size() - std::string("<br>\r\n</BODY></HTML>\r\n").size());

  std::string malformed = ErrorPage(kInvalidUrlDataText);
  return {
      {"page", page, 0, pageBytes, pageBytes},
      {"failure before any line", {"QUERY_STRING=q=%zz"}, 1, malformed, malformed},
      {"failure after many lines, held", tooMany, 1, ErrorPage(kOverflowText), ErrorPage(kOverflowText)},
      {"failure past the holding bound", tooManyLong, 1, partial + ErrorPage(kOverflowText),
       ErrorPage(kOverflowText)},
  };
}

TEST(Fault, EveryOutputEndsWithTheDocumentedStatus) {
  const Output kOutputs[] = {Output::kPipe,   Output::kNonBlockingPipe, Output::kReaderGone,
                             Output::kClosed, Output::kDevFull,         Output::kFile};
  for (const Answer& answer : Answers()) {
    for (Output output : kOutputs) {
      SCOPED_TRACE(std::string(answer.label) + ", " + Name(output));
      ChildRun run{.environment = answer.environment};
      // The non-blocking pipe is read slowly, so it is full when the program writes.
      if (output == Output::kNonBlockingPipe) run.pause = milliseconds(5);
      ChildResult result = RunChild(run, output);
      ASSERT_TRUE(result.exited) << Describe(result);
      EXPECT_EQ(answer.exitStatus, result.exitStatus);
      if (output == Output::kPipe || output == Output::kNonBlockingPipe) {
        EXPECT_TRUE(result.output == answer.onPipe)
            << "got " << result.output.size() << " bytes, want " << answer.onPipe.size();
      }
      if (output == Output::kFile) {
        EXPECT_EQ(answer.inFile, result.output);
      }
    }
  }
}

const std::string kForm = "CONTENT_TYPE=application/x-www-form-urlencoded";

std::vector<std::string> PostOf(std::size_t length) {
  return {"REQUEST_METHOD=POST", kForm, "CONTENT_LENGTH=" + std::to_string(length)};
}

struct BodyCase {
  const char* label;
  std::string body;        // what is sent
  std::size_t declared;    // CONTENT_LENGTH
  int exitStatus;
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
      {"whole body", body, body.size(), 0, ""},
      // Decoding reaches the last bytes, so they must have arrived.
      {"bad escape in the last piece", body + "z=%z", body.size() + 4, 1, kInvalidUrlDataText},
      {"input ends early", body, body.size() + 50, 1,
       "Request body ended after " + std::to_string(body.size()) + " of " +
           std::to_string(body.size() + 50) + " bytes. Error Number =  65005"},
  };
  for (Input input : {Input::kPipe, Input::kNonBlockingPipe}) {
    for (const BodyCase& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + ", " + Name(input));
      ChildRun run{.environment = PostOf(c.declared), .input = c.body, .inputKind = input,
                   .piece = 5, .pause = milliseconds(10)};
      ChildResult result = RunChild(run, Output::kPipe);
      ASSERT_TRUE(result.exited) << Describe(result);
      EXPECT_EQ(c.exitStatus, result.exitStatus);
      EXPECT_EQ(c.errorText.empty() ? ExpectedEnvironmentPage("", EscapedAll(run.environment))
                                    : ErrorPage(c.errorText),
                result.output);
    }
  }
}

TEST(Fault, ClosedInputIsAnEmptyOne) {
  ChildRun post{.environment = PostOf(10), .inputKind = Input::kClosed};
  ChildResult failed = RunChild(post, Output::kPipe);
  ASSERT_TRUE(failed.exited) << Describe(failed);
  EXPECT_EQ(1, failed.exitStatus);
  EXPECT_EQ(ErrorPage("Request body ended after 0 of 10 bytes. Error Number =  65005"), failed.output);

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
