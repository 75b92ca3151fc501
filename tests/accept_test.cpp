/*
 * Runs a table of Accept header values through PrefersJson, the function RenderPage uses to choose
 * between JSON and HTML, and through ReferencePrefersJson. Each row carries its own expected
 * answer, and both functions are held to that answer rather than to each other, so a mistake they
 * share still shows up. Nothing is kept between rows, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway.h"
#include "references.h"

namespace {

// Rows fill this by position, so a change to the order of the fields has to be made in the whole
// table too.
struct AcceptCase {
  const char* label;
  // A std::string, so that a header can hold a NUL byte. The last row passes its length, 34, for
  // this: built from the literal alone, the text would end at the NUL and be a plain
  // "application/json", for which the answer is true.
  std::string accept;
  // True takes a strict win for JSON. A tie, a header that accepts neither type and one that does
  // not parse are all false.
  bool json;  // whether the client ranks application/json above text/html
};

const AcceptCase kAcceptCases[] = {
    // Plain preferences.
    {"no header", "", false},
    {"JSON alone", "application/json", true},
    {"HTML alone", "text/html", false},
    {"anything", "*/*", false},
    {"a browser's header", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8", false},
    {"curl's default", "*/*", false},
    {"JSON first, anything after", "application/json, */*;q=0.1", true},
    {"a type of neither", "image/png", false},
    // q-values.
    {"HTML weighted below JSON", "text/html;q=0.5, application/json", true},
    {"JSON weighted below HTML", "application/json;q=0.5, text/html", false},
    {"equal q values tie: HTML", "application/json;q=0.5, text/html;q=0.5", false},
    {"both at 1 tie", "application/json, text/html", false},
    {"the order of ranges counts for nothing", "text/html;q=0.4,application/json;q=0.6", true},
    {"three decimals tell them apart", "application/json;q=0.501, text/html;q=0.5", true},
    {"q=0 is not acceptable, against nothing", "application/json;q=0", false},
    {"HTML refused, JSON not mentioned", "text/html;q=0", false},
    {"HTML refused, anything else taken", "text/html;q=0, */*", true},
    {"q=1.000 is the most there is", "application/json;q=1.000, text/html;q=0.999", true},
    {"an upper-case Q", "application/json;Q=0.9, text/html;q=0.8", true},
    {"blanks around the semicolon", "application/json ; q=0.9 ,\ttext/html ;\tq=0.8", true},
    // Ranges: the most specific one that matches decides a type's q.
    {"application/* covers JSON", "application/*, text/html;q=0.5", true},
    {"text/* covers HTML", "application/json;q=0.5, text/*", false},
    {"JSON named beats application/* for it", "application/*;q=0.1, application/json, text/html;q=0.5", true},
    {"a named type refused beats */*", "application/json;q=0, */*", false},
    {"text/* below */*: HTML takes text/*'s q", "application/json;q=0.5, text/*;q=0.2, */*", true},
    {"*/* gives both the same", "*/*;q=0.3", false},
    {"*/* below JSON", "application/json, */*;q=0.5", true},
    {"text/html named above text/* low", "text/*;q=0.1, text/html, application/json;q=0.9", false},
    {"the highest of equally specific ranges", "application/json;q=0.1, application/json;q=0.9, text/html;q=0.5",
     true},
    {"types compare without letter case", "Application/JSON, TEXT/HTML;q=0.5", true},
    // Parameters other than q are not compared; after q they are extensions.
    {"a media type parameter", "application/json; charset=utf-8, text/html;q=0.5", true},
    {"a quoted parameter with a comma and ;q=1", "text/html;q=0.5, application/json;x=\"a,b;q=0\"", true},
    {"a parameter after q", "application/json;q=0.9;ext=1, text/html;q=0.8", true},
    {"a second q after the first is an extension", "application/json;q=0.9;q=0, text/html;q=0.8", true},
    {"empty list elements are skipped", " , application/json,,text/html;q=0.5 ,", true},
    {"only commas", ",,", false},
    // A header that does not parse is as good as none: HTML.
    {"a q past 1", "application/json;q=1.5, text/html;q=0.5", false},
    {"a q of four decimals", "application/json;q=0.5000, text/html;q=0.1", false},
    {"a q with no digit before the point", "application/json;q=.5, text/html;q=0.1", false},
    {"an empty q", "application/json;q=, text/html;q=0.1", false},
    {"a quoted q", "application/json;q=\"1\", text/html;q=0.1", false},
    {"a q with letters", "application/json;q=high, text/html;q=0.1", false},
    {"blanks around =", "application/json;q = 1, text/html;q=0.1", false},
    {"no subtype", "application, text/html;q=0.1", false},
    {"a bare *", "application/json, *;q=0.2", false},
    {"*/json is no range", "*/json, text/html;q=0.1", false},
    {"a parameter without a value", "application/json;charset, text/html;q=0.1", false},
    {"an unended quoted string", "application/json;x=\"a, text/html;q=0.1", false},
    {"a control byte in a quoted string", std::string("application/json;x=\"\x01\", text/html;q=0.1"), false},
    {"two ranges without a comma", "application/json text/html;q=0.1", false},
    {"a stray byte", "application/json;q=0.9\x7f, text/html;q=0.1", false},
    {"a NUL byte", std::string("application/json\0, text/html;q=0.1", 34), false},
};

TEST(Accept, PrefersJsonTable) {
  for (const AcceptCase& c : kAcceptCases) {
    // The trace lasts until the end of this pass of the loop, so a failure in either check below
    // is reported with the label of its own row.
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every row
    // that fails.
    EXPECT_EQ(c.json, PrefersJson(c.accept)) << "Accept: " << c.accept;
    // The reference the request fuzzer holds the gateway to agrees with the table.
    EXPECT_EQ(c.json, ReferencePrefersJson(c.accept)) << "Accept: " << c.accept;
  }
}

}  // namespace
