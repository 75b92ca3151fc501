// The pages as a client must receive them, line by line, for comparing
// output byte for byte.
#pragma once

#include <string>
#include <vector>

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The environment page; entries are given already escaped.
inline std::string ExpectedEnvironmentPage(const std::string& software,
                                           const std::vector<std::string>& entries) {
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
  lines.push_back("<br>");
  lines.push_back("</BODY></HTML>");
  return JoinLines(lines);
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
