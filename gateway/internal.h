// The gateway's own procedures: the driver, the request's loading and form
// reading, and the error page. Page modules use gateway.h alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway.h"

// Takes the standard handles, the administrator address and the request
// variables, reads CONTENT_LENGTH and starts the field list.
// Raises ArithmeticOverflow when CONTENT_LENGTH is out of the 32-bit range.
void LoadRequest();

// The numeric value of a CONTENT_LENGTH text: blanks skipped, an optional
// sign, digits and an optional fraction, rounded half to even; no digits
// gives 0. Raises ArithmeticOverflow outside the signed 32-bit range.
std::int32_t ReadContentLength(std::string_view text);

// The entry point: loads the request, reads the form data, renders the page
// and ends the process; any failure on the way ends in the error page.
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
