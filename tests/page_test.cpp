#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_pages.h"
#include "failing_allocations.h"
#include "fake_platform.h"
#include "runtime.h"
#include "gateway_config.h"

using namespace gateway;

namespace {

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGateway(); }
};

TEST_F(PageTest, PageStartIsTheHeaderBlockAndHead) {
  LoadRequest();
  WritePageStart("CGI");
  SendHeld();
  EXPECT_EQ(
      "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
      "<HTML><HEAD><TITLE>CGI</TITLE></HEAD>\r\n<BODY>\r\n",
      fake.output);
}

TEST_F(PageTest, TitleIsWrittenUnchanged) {
  LoadRequest();
  WritePageStart("a<b>&\"");
  SendHeld();
  EXPECT_NE(std::string::npos, fake.output.find("<TITLE>a<b>&\"</TITLE>"));
}

TEST_F(PageTest, LinesEndInCarriageReturnLineFeed) {
  LoadRequest();
  WriteLine("");
  WriteLine(std::string("a\0b", 3));
  WritePageEnd();
  SendHeld();
  EXPECT_EQ(std::string("\r\na\0b\r\n</BODY></HTML>\r\n", 23), fake.output);
}

struct EscapeCase {
  const char* label;
  std::string text;
  std::string escaped;
};

const EscapeCase kEscapeCases[] = {
    {"empty", "", ""},
    {"plain text only", "plain 'text'", "plain 'text'"},
    {"only the four characters", "&<>\"", "&amp;&lt;&gt;&quot;"},
    {"one character alone", "<", "&lt;"},
    {"a reference is escaped again", "&amp;", "&amp;amp;"},
    {"characters at the start", "<<run", "&lt;&lt;run"},
    {"characters at the end", "run\"\"", "run&quot;&quot;"},
    {"adjacent characters between runs", "a<>b&\"c", "a&lt;&gt;b&amp;&quot;c"},
    {"runs of every length between them", "a&bb<ccc>dddd\"", "a&amp;bb&lt;ccc&gt;dddd&quot;"},
    {"NUL bytes and high bytes pass", std::string("\0a\0<\0\xff", 6), std::string("\0a\0&lt;\0\xff", 9)},
    {"a long run past a character", "<" + std::string(100, 'x') + ">", "&lt;" + std::string(100, 'x') + "&gt;"},
};

TEST_F(PageTest, EscapesTable) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.escaped, EscapeHtml(c.text));
    EXPECT_EQ(Escaped(c.text), c.escaped);  // the table agrees with the test side's own escaping
  }
}

TEST_F(PageTest, WritesLinePiecesTable) {
  // Each case escaped alone, between pieces written as they are, and beside
  // itself unescaped: one line each, held until the page is sent.
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    LoadRequest();
    WriteLinePieces({{c.text, true}});
    WriteLinePieces({{"<i>"}, {c.text, true}, {"</i>"}, {c.text}});
    WriteLinePieces({});
    EXPECT_EQ(0, fake.writes);
    SendHeld();
    EXPECT_EQ(c.escaped + "\r\n<i>" + c.escaped + "</i>" + c.text + "\r\n\r\n", fake.output);
  }
}

// Longer than the room the held response has in these cases: adding it
// must allocate.
const std::string kLongPiece(200, 'z');

struct NoMemoryCase {
  const char* label;
  std::string held;  // written by WriteLine while memory lasts
  bool pieces;       // the line through WriteLinePieces; else WriteLine of first
  std::string first;
  bool firstEscaped;
  std::string second;
  std::string line;  // the line as it must reach the output
  int writes;        // the writes made once memory has run out
};

const NoMemoryCase kNoMemoryCases[] = {
    {"a line that has room is held", "", true, "a<b", true, "", "a&lt;b", 0},
    {"nothing held: the line goes out piece by piece", "", true, kLongPiece, false, "<b>",
     kLongPiece + "<b>", 3},
    {"what is held goes out first, the line's start with it", "held", true, "x<y", true, kLongPiece,
     "x&lt;y" + kLongPiece, 3},
    {"escaped pieces go out run by run", "", true, kLongPiece + "<&>", true, "", kLongPiece + "&lt;&amp;&gt;", 5},
    {"WriteLine: what is held, then the line", "held", false, kLongPiece, false, "", kLongPiece, 3},
};

TEST_F(PageTest, WritesWithoutMemoryTable) {
  for (const NoMemoryCase& c : kNoMemoryCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    LoadRequest();
    std::string room;  // a held response with room for the short lines alone
    room.reserve(64);
    response.bytes.swap(room);
    if (!c.held.empty()) WriteLine(c.held);
    ASSERT_LT(response.bytes.capacity(), kLongPiece.size());
    fake.output.reserve(4096);  // the fake output's own appends need no memory
    FailAllocations(true);
    if (c.pieces) WriteLinePieces({{c.first, c.firstEscaped}, {c.second}});
    else WriteLine(c.first);
    FailAllocations(false);
    const int writes = fake.writes;
    // Only the one attempt that found no memory: nothing more is allocated.
    EXPECT_EQ(c.writes == 0 ? 0 : 1, FailedAllocations());
    EXPECT_EQ(c.writes, writes);
    SendHeld();
    EXPECT_EQ((c.held.empty() ? "" : c.held + "\r\n") + c.line + "\r\n", fake.output);
  }
}

struct PageCase {
  const char* label;
  std::vector<std::string> environment;
  std::string software;              // as the heading must show it
  std::vector<std::string> listing;  // as the lines must show it
};

const PageCase kPageCases[] = {
    {"two entries", {"A=1", "B=x<y", "SERVER_SOFTWARE=S"}, "S", {"A=1", "B=x&lt;y", "SERVER_SOFTWARE=S"}},
    {"an empty environment", {}, "", {}},
    {"no server software", {"A=1"}, "", {"A=1"}},
    {"markup in the server software", {"SERVER_SOFTWARE=<b>\"S\"&"},
     "&lt;b&gt;&quot;S&quot;&amp;", {"SERVER_SOFTWARE=&lt;b&gt;&quot;S&quot;&amp;"}},
    {"the environment's own order, escapes undecoded",
     {"Z=last?", "QUERY_STRING=a=%41+b", "A=first"}, "",
     {"Z=last?", "QUERY_STRING=a=%41+b", "A=first"}},
    {"an entry with no value", {"EMPTY=", "X"}, "", {"EMPTY=", "X"}},
    {"an empty entry is listed as an empty line", {"A=1", "", "B=2"}, "", {"A=1", "", "B=2"}},
};

TEST_F(PageTest, RendersTable) {
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.label);
    ResetGateway();
    fake.environment = c.environment;
    EXPECT_EQ(0, RunMain());
    EXPECT_EQ(ExpectedEnvironmentPage(c.software, c.listing), fake.output);
    EXPECT_EQ(0, fake.positionCalls);  // a request that succeeds never moves the output
  }
}

TEST_F(PageTest, ListsTheLongestEnvironmentTheCounterHolds) {
  // One entry more is the overflow, in the error page tests.
  fake.environment = NumberedEntries(32766);
  EXPECT_EQ(0, RunMain());
  EXPECT_EQ(ExpectedEnvironmentPage("", EscapedAll(fake.environment)), fake.output);
}

}  // namespace
