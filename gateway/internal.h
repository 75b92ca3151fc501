// The gateway's own procedures: the driver, the request's loading and form
// reading, and the error page. Page modules use gateway.h alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway.h"

// Where a request's variables and body come from and where its response
// goes: the process's own environment and standard handles for a CGI
// request, one connection's records for a FastCGI one.
struct RequestChannel {
  std::string (*getVariable)(const char* name);             // "" when unset
  std::optional<std::string_view> (*getEntry)(std::size_t n);  // from 1; nothing past the last
  std::size_t (*readBody)(char* buffer, std::size_t count);  // 0 at the end
  std::size_t (*sendBytes)(std::string_view bytes);          // how many were taken
  bool outputHasPosition;  // the output may be a file the error page rewinds
};

// The process's own environment and standard handles.
extern const RequestChannel kCgiChannel;

// The channel of the request in hand.
extern const RequestChannel* channel;

// Runs one request on the channel, from LoadRequest to the response sent;
// any failure on the way ends in the error page. Returns the exit status:
// 0 for the page, 1 for the error page.
int RunRequest();

// Serves FastCGI requests on a listening handle, each over a channel of its
// connection with a fresh request record, until a termination request
// arrives (0) or the listener fails (1, with a line on standard error).
// Returns the exit status.
int ServeFastcgi(std::intptr_t listener);

// Empties the request record and gives its buffers back, so a large
// request leaves no memory held behind it.
void ReleaseRequest();

// Takes the standard handles, the administrator address and the request
// variables, reads CONTENT_LENGTH and starts the field list.
// Raises ArithmeticOverflow when CONTENT_LENGTH is out of the 32-bit range.
void LoadRequest();

// The numeric value of a CONTENT_LENGTH text: blanks skipped, an optional
// sign, digits and an optional fraction, rounded half to even; no digits
// gives 0. Raises ArithmeticOverflow outside the signed 32-bit range.
std::int32_t ReadContentLength(std::string_view text);

// The entry point: runs the request and ends the process with its status.
[[noreturn]] void Main();

// The error text of a failure: its description, " Error Number = ", then
// the number with a blank before it when it is not negative.
std::string ComposeErrorText(const Failure& failure);

// Writes the whole error page from errorText, scriptName and adminAddress.
// What the failed page still held is dropped; where some of it had already
// gone out, the error page rewinds over it where the output allows, and
// otherwise follows it. Never fails.
void WriteErrorPage();

// For a POST request reads the body, splits it when it is form-encoded, then
// splits the query string. Raises InvalidArgument for a negative length,
// ShortRequestBody when the input ends early, and what UrlDecode raises.
void ReadFormData();

// Sends what the response holds to the output; the first bytes sent fix
// the response's start. Never fails.
void SendHeld();

// The CGI header block opened by the given status line, then the start of
// the HTML document with the given title.
void WriteHeaderAndHead(std::string_view status, std::string_view title);
