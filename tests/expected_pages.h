// The pages as a client must receive them, line by line, for comparing
// output byte for byte, and the test side's own escaping and environments.
// Standard C++ only: the unit tests, the program tests on POSIX and on
// Windows, and the fuzz targets all build on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// text with & < > " as character references, as every text taken from the
// request must reach a page. Written here apart from the gateway's, so a
// fault in one is not copied into the other.
inline std::string Escaped(std::string_view text) {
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

inline std::vector<std::string> EscapedAll(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(Escaped(text));
  return out;
}

// count environment entries V0=<0>, V1=<1>, ...: the markup shows whether
// they were escaped. Each is padded with dots to at least width bytes.
inline std::vector<std::string> NumberedEntries(std::size_t count, std::size_t width = 0) {
  std::vector<std::string> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string entry = 'V' + n;
    entry += "=<";
    entry += n;
    entry += '>';
    if (entry.size() < width) entry.resize(width, '.');
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The environment page as far as its listing goes: the header block, the
// heading and one line per entry. Software and entries are given escaped.
inline std::string ExpectedPartialPage(const std::string& software, const std::vector<std::string>& entries) {
  std::vector<std::string> lines = {
      "Status: 200 OK",
      "Content-type: text/html",
      "",
      "<HTML><HEAD><TITLE>CGI</TITLE></HEAD>",
      "<BODY>",
      "<Center><H2>Vellamor</H2></Center>",
      "<hr>",
      "<H2>Environment variables sent by " + software + "</H2>",
  };
  for (const std::string& entry : entries) lines.push_back(entry + "<br>");
  return JoinLines(lines);
}

// The whole environment page; software and entries are given escaped.
inline std::string ExpectedEnvironmentPage(const std::string& software,
                                           const std::vector<std::string>& entries) {
  return ExpectedPartialPage(software, entries) + JoinLines({"<br>", "</BODY></HTML>"});
}

// The error page; the script name is given already escaped.
inline std::string ExpectedErrorPage(const std::string& script, const std::string& error_text,
                                     const std::string& admin) {
  return JoinLines({
      "Status: 500 Internal Server Error",
      "Content-type: text/html",
      "",
      "<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>",
      "<BODY>",
      "<H1>Error in " + script + "</H1>",
      "The following internal error has occurred:",
      "<PRE>" + error_text + "</PRE>",
      "<I>Please</I> note what you were doing when this problem occurred, ",
      "so we can identify and correct it. Write down the Web page you were ",
      "using, any data you may have entered into a form or search box, ",
      "and anything else that may help us duplicate the problem.",
      "Then contact the administrator of this service: ",
      "<A HREF=\"mailto:" + admin + "\">",
      "<ADDRESS>&lt;" + admin + "&gt;</ADDRESS></A>",
      "</BODY></HTML>",
  });
}

inline const std::string kInvalidUrlDataText =
    "Invalid data passed to UrlDecode() function. Error Number =  65001";
inline const std::string kOverflowText = "Arithmetic overflow. Error Number =  65002";

// The text of the short-body failure.
inline std::string ShortBodyText(std::size_t arrived, std::size_t declared) {
  return "Request body ended after " + std::to_string(arrived) + " of " + std::to_string(declared) +
         " bytes. Error Number =  65005";
}
