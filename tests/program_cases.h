// Whole-program requests and what each must answer: one table for every
// driver that runs the built program as a child process, the fault tests on
// POSIX over every kind of standard handle and the CreateProcess driver on
// Windows over its handles. Plain data and the pages of expected_pages.h
// only, so the Windows build takes it as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "expected_pages.h"

enum class Answer {
  kPage,            // the page, exit status 0
  kErrorPage,       // the error page alone, exit status 1: the failure came while the page was held
  kErrorPastBound,  // exit status 1 after the page had passed the 1 MiB holding bound: a stream
                    // carries the partial page, then the error page; a file the error page alone
};

struct ProgramCase {
  std::string label;
  std::vector<std::string> environment;
  std::string input;      // standard input, whole
  Answer answer;
  std::string errorText{};  // for the error pages
  bool onWindows = true;  // false where a Windows environment block cannot say the same
};

inline int ExitStatusOf(const ProgramCase& c) { return c.answer == Answer::kPage ? 0 : 1; }

// As getenv finds it: the value of the first entry that starts with NAME=.
inline std::string VariableIn(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::string();
}

// The response alone, as the output receives it, where the child received
// the environment listed (the given one, and on Windows whatever the
// platform adds after it); toFile for an output that can be rewound.
inline std::string ExpectedResponse(const ProgramCase& c, const std::vector<std::string>& listed, bool toFile,
                                    const std::string& admin) {
  const std::string software = Escaped(VariableIn(listed, "SERVER_SOFTWARE"));
  if (c.answer == Answer::kPage) return ExpectedEnvironmentPage(software, EscapedAll(listed));
  const std::string errorPage = ExpectedErrorPage(Escaped(VariableIn(c.environment, "SCRIPT_NAME")), c.errorText, admin);
  if (c.answer == Answer::kErrorPage || toFile) return errorPage;
  // The counter fails on asking for the entry after the 32,767th.
  const std::size_t shown = listed.size() < 32767 ? listed.size() : 32767;
  const std::vector<std::string> partial(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(shown));
  return ExpectedPartialPage(software, EscapedAll(partial)) + errorPage;
}

inline std::vector<std::string> FormPost(std::size_t length) {
  return {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
          "CONTENT_LENGTH=" + std::to_string(length)};
}

inline std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline std::vector<ProgramCase> ProgramCases() {
  // Decoding has to reach the very end of a body of several pieces.
  std::string largeBody;
  while (largeBody.size() < 3 * 1024 * 1024) largeBody += "f=" + std::to_string(largeBody.size()) + "&";
  largeBody += "bad=%zz";

  // 32,767 entries overflow the listing's counter once the last is listed;
  // 48 bytes each take the page past the holding bound first.
  std::vector<ProgramCase> cases = {
      {"the typical request",
       {"SERVER_SOFTWARE=TestServer/1.0", "REQUEST_METHOD=GET", "QUERY_STRING=name=Ann%20Lee",
        "SCRIPT_NAME=/cgi-bin/envpage", "GATEWAY_INTERFACE=CGI/1.1"},
       "", Answer::kPage},
      // Bytes outside ASCII go through as they are, on Windows those its
      // ANSI code page leaves undefined too.
      {"markup and every kind of byte in the listing",
       {"HTTP_USER_AGENT=<script>alert(1)</script>\"&", "SERVER_SOFTWARE=S<1>", "\x01\x7f\xff=\xe9",
        "\x81\x8d\x90=\x9d"},
       "", Answer::kPage},
      {"20,000 entries, more than a pipe holds", NumberedEntries(20000), "", Answer::kPage},
      // Wine adds entries of its own after the given ones: the Windows
      // driver has its own case for this bound.
      {"the longest environment the counter takes", NumberedEntries(32766), "", Answer::kPage, "", false},
      {"malformed escape",
       {"REQUEST_METHOD=GET", "QUERY_STRING=name=%ZZ", "SCRIPT_NAME=/cgi-bin/<env>page"}, "",
       Answer::kErrorPage, kInvalidUrlDataText},
      {"too many entries, failing while held", NumberedEntries(32767), "", Answer::kErrorPage, kOverflowText},
      {"too many entries, failing past the holding bound", NumberedEntries(32767, 48), "",
       Answer::kErrorPastBound, kOverflowText},
      {"a body read, then too many entries past the holding bound",
       Joined(FormPost(3), NumberedEntries(32764, 48)), "a=1", Answer::kErrorPastBound, kOverflowText},
      {"a large body read whole, a malformed escape at its end", FormPost(largeBody.size()), largeBody,
       Answer::kErrorPage, kInvalidUrlDataText},
      {"nothing read past the declared length", FormPost(3), "a=1&b=%zz", Answer::kPage},
      {"a body that ends early", FormPost(10), "a=1", Answer::kErrorPage, ShortBodyText(3, 10)},
      {"no body at all", FormPost(10), "", Answer::kErrorPage, ShortBodyText(0, 10)},
      {"a huge declared length, a small body", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"},
       "0123456789", Answer::kErrorPage, ShortBodyText(10, 2147483647)},
      // An empty entry cannot stand inside a Windows block: it ends it.
      {"an empty entry is listed", {"A=1", "", "B=2"}, "", Answer::kPage, "", false},
  };
  std::vector<std::string> withEmpty = NumberedEntries(40001);
  withEmpty.insert(withEmpty.begin() + 20000, "");
  cases.push_back({"an empty entry is counted", withEmpty, "", Answer::kErrorPage, kOverflowText, false});
  return cases;
}
