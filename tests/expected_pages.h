// The pages as a client must receive them, line by line, for comparing
// output byte for byte, and the test side's own escaping and environments.
// Standard C++ only: the unit tests, the program tests on POSIX and on
// Windows, and the fuzz targets all build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// --- The JSON document, written here apart from the gateway's writer ---

// Whether text goes as a JSON string, read one code point at a time: each
// sequence decoded, then held to the shortest form, outside the surrogates,
// at most U+10FFFF, and no noncharacter.
inline bool IsJsonStringText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    if ((point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe) return false;
    i += length;
  }
  return true;
}

inline std::string Base64Of(std::string_view bytes) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : bytes) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// A JSON string's contents: '"', '\' and the bytes below 0x20 escaped.
inline std::string JsonEscaped(std::string_view text) {
  const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\b') out += "\\b";
    else if (c == '\f') out += "\\f";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20) out += std::string("\\u00") + digits[byte >> 4] + digits[byte & 15];
    else out += c;
  }
  return out;
}

// A member holding text: "name":"..." for UTF-8 without noncharacters,
// "name_base64":"..." for other bytes.
inline std::string JsonMember(const std::string& name, std::string_view text) {
  if (IsJsonStringText(text)) return "\"" + name + "\":\"" + JsonEscaped(text) + "\"";
  return "\"" + name + "_base64\":\"" + Base64Of(text) + "\"";
}

// One environment entry or form field as the document lists it: an entry
// is split at its first '=', its value null without one.
inline std::string JsonEntry(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return "{" + JsonMember("name", entry) + ",\"value\":null}";
  return "{" + JsonMember("name", entry.substr(0, equals)) + "," + JsonMember("value", entry.substr(equals + 1)) +
         "}";
}

inline std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "\r\n" : ",\r\n") + items[i];
  return out + "\r\n]";
}

// The JSON document; entries as the environment holds them, fields as
// name and value, each pair decoded.
inline std::string ExpectedJsonPage(const std::string& software, const std::vector<std::string>& entries,
                                    const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::vector<std::string> listed;
  for (const std::string& entry : entries) listed.push_back(JsonEntry(entry));
  std::vector<std::string> decoded;
  for (const auto& [name, value] : fields) {
    decoded.push_back("{" + JsonMember("name", name) + "," + JsonMember("value", value) + "}");
  }
  return "Status: 200 OK\r\nContent-type: application/json\r\nVary: Accept\r\n\r\n{" +
         JsonMember("server_software", software) + ",\r\n\"environment\":" + JsonList(listed) + ",\r\n\"fields\":" +
         JsonList(decoded) + "}\r\n";
}

// The JSON error object.
inline std::string ExpectedJsonError(int number, const std::string& description, const std::string& admin) {
  return "Status: 500 Internal Server Error\r\nContent-type: application/json\r\nVary: Accept\r\n\r\n"
         "{\"failure\":" + std::to_string(number) + "," + JsonMember("description", description) + "," +
         JsonMember("administrator", admin) + "}\r\n";
}
