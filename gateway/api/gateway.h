// The gateway as a page module sees it: the request record, the failure
// record and the procedures that raise failures, the output operations
// every response is written through, and the page hook that a page module
// defines. The gateway's own procedures are in its folders below gateway/.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One decoded form field; name and value are held already decoded.
struct FormField {
  std::string name;
  std::string value;
};

// The one process-wide request record. Created empty, filled by LoadRequest,
// extended by ReadFormData, read by the page and by the error page.
struct CgiRequest {
  std::string httpAccept;
  std::string authType;
  std::string contentLengthText;
  std::string contentType;
  std::string httpCookie;
  std::string gatewayInterface;
  std::string pathInfo;
  std::string pathTranslated;
  std::string queryString;
  std::string httpReferer;
  std::string remoteAddr;
  std::string remoteHost;
  std::string remoteIdent;
  std::string remoteUser;
  std::string requestMethod;
  std::string scriptName;
  std::string serverSoftware;
  std::string serverName;
  std::string serverPort;
  std::string serverProtocol;
  std::string httpUserAgent;

  std::int32_t contentLength = 0;
  // The standard handles of a CGI request; -1 for a FastCGI one, whose
  // input and output are records on its connection.
  std::intptr_t stdinHandle = 0;
  std::intptr_t stdoutHandle = 0;
  std::string errorText;
  std::string adminAddress;
  std::string body;
  std::vector<FormField> fields;  // entry 0 is a placeholder
};

extern CgiRequest request;

// The error record that unwinds to Main's handler.
struct Failure {
  std::int32_t number;
  std::string description;
};

// Failure numbers; each is raised only through the Raise procedures below,
// which fix the descriptions in one place. Anything else a page throws
// ends in the error page as kUnhandledException.
constexpr std::int32_t kInvalidUrlData = 65001;
constexpr std::int32_t kArithmeticOverflow = 65002;
constexpr std::int32_t kInvalidArgument = 65003;
constexpr std::int32_t kOutOfMemory = 65004;
constexpr std::int32_t kShortRequestBody = 65005;
constexpr std::int32_t kUnhandledException = 65006;

[[noreturn]] void RaiseInvalidUrlData();
[[noreturn]] void RaiseArithmeticOverflow();
[[noreturn]] void RaiseInvalidArgument();
[[noreturn]] void RaiseShortRequestBody(std::int64_t arrived, std::int64_t declared);

// --- Request context and response output ---

// Adds text and CR LF to the response. The response is held until the page
// ends, and sent as it grows once it passes 1 MiB. Never fails: where no
// memory is left for holding, what is held is sent and each line goes out
// as it comes; a failed write is dropped.
void WriteLine(std::string_view text);

// The CGI header block ("Status: 200 OK", text/html, an empty line) and the
// start of the HTML document with the given title, written unchanged.
void WritePageStart(std::string_view title);

// The line that closes every page.
void WritePageEnd();

// text with & < > " written as HTML character references.
std::string EscapeHtml(std::string_view text);

// A piece of a line: its text, and whether it is written as EscapeHtml gives it.
struct LinePiece {
  std::string_view text;
  bool escaped = false;
};

// WriteLine of the pieces joined, held and sent the same, but with no string made for the line.
void WriteLinePieces(std::initializer_list<LinePiece> pieces);

// The CGI header block of a page whose form was chosen by the request's
// Accept header: "Status: 200 OK", the content type given, "Vary: Accept"
// and the empty line.
void WriteNegotiatedPageStart(std::string_view contentType);

// A piece of a JSON document: text written as it is, or, where member is
// given, a member of an object holding text as a string. Any bytes come
// back exactly: "member":"text" with text escaped as a JSON string
// requires where its bytes are UTF-8, "member_base64":"..." with the
// base64 of its bytes (standard alphabet, padded) where they are not.
struct JsonPiece {
  std::string_view text;
  std::string_view member = {};
};

// The pieces joined, held and sent as WriteLine's lines are, with no line
// end of its own and no string made for them.
void WriteJsonPieces(std::initializer_list<JsonPiece> pieces);

// Whether the client ranks application/json above text/html by an Accept
// header's rules: media ranges, "*/*" and "type/*" among them, each with
// its q-value (1 unless given; 0 is not acceptable), a type taking the q
// of the most specific range that matches it (the highest of equally
// specific ones, 0 where none matches). Parameters other than q are not
// compared. Ties, an empty header and one that does not parse: false.
bool PrefersJson(std::string_view accept);

// The n-th entry of the request's environment as NAME=value, counted from 1
// in the environment's own order; nothing past the last entry. An entry may
// itself be empty.
std::optional<std::string_view> GetEnvironmentEntry(std::size_t n);

// --- The page hook, defined by the page module ---

// Writes one complete response through the output operations above.
void RenderPage();
