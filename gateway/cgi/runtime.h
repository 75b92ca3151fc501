// The CGI runtime: the request's channel, its loading and form reading, the
// held response and the error page. Page modules use gateway.h alone; what
// serves FastCGI (serve/) runs requests through RunRequest on a channel of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway.h"

namespace gateway {

// Where a request's variables and body come from and where its response
// and its failures go: the process's own environment and standard handles
// for a CGI request (cgi_channel.cpp), one connection's records for a
// FastCGI one (serve/fastcgi_channel.cpp). The rest of the runtime reaches
// the platform only for the process's own business (its log lines, the
// usage, a large buffer's hint), never for a request's bytes.
struct RequestChannel {
  std::string (*getVariable)(const char* name);             // "" when unset
  std::optional<std::string_view> (*getEntry)(std::size_t n);  // from 1; nothing past the last
  std::intptr_t (*getHandle)(int which);  // the request record's stdinHandle and stdoutHandle
  std::size_t (*readBody)(char* buffer, std::size_t count);  // 0 at the end
  std::size_t (*sendBytes)(std::string_view bytes);          // how many were taken
  // Where the output's next byte lands, -1 where it has none (a pipe).
  // Null, with the two below, for an output that never has a position.
  std::int64_t (*getOutputPosition)();
  void (*cutOutputAt)(std::int64_t offset);  // moves the output there and cuts it off
  void (*cutOutput)();                       // cuts the output off at its position
  // Adds one line to the server's error log; never fails, and what the log
  // does changes nothing about the response.
  void (*writeErrorLog)(std::string_view line);
};

// The process's own environment and standard handles.
extern const RequestChannel kCgiChannel;

// The channel of the request in hand.
extern const RequestChannel* channel;

// The response as the output operations hold it: the one place it is kept
// before it goes out, so a failure can still replace it whole.
struct HeldResponse {
  std::string bytes;  // not sent yet
  bool sent = false;  // some of the response has gone out
  // Where the response's first byte went in the output, or -1 where the
  // output has no position: the error page rewinds to here, so bytes that
  // were in an output file before the response survive.
  std::int64_t start = -1;
};

extern HeldResponse response;

// Runs one request on the channel, from LoadRequest to the response sent;
// any failure on the way ends in the error page. Returns the exit status:
// 0 for the page, 1 for the error page.
int RunRequest();

// Empties the request record and the held response and gives their
// buffers back, so a large request leaves no memory held behind it.
void ReleaseRequest();

// Takes the standard handles, the administrator address and the request
// variables, reads CONTENT_LENGTH and starts the field list.
// Raises ArithmeticOverflow when CONTENT_LENGTH is out of the 32-bit range.
void LoadRequest();

// The numeric value of a CONTENT_LENGTH text: blanks skipped, an optional
// sign, digits and an optional fraction, rounded half to even; no digits
// gives 0. Raises ArithmeticOverflow outside the signed 32-bit range.
std::int32_t ReadContentLength(std::string_view text);

// The entry point, with the arguments the process was started with: serves
// what the process was started for and ends it with its status. Where the
// program can serve FastCGI, serve/main.cpp defines it; elsewhere
// main_cgi.cpp, which answers the CGI request alone.
[[noreturn]] void Main(int argc, char** argv);

// A process started to answer one CGI request, or by a person: answers it
// and ends with its status.
[[noreturn]] void RunCgiProcess(int argc, char** argv);

// A process started with no CGI request and no listener: by a person, who
// may ask for --help or --version. Answers the arguments on standard output
// (usage or version, 0) or standard error (an argument it does not take, 2)
// and returns the exit status.
int AnswerArguments(int count, char** arguments);

// The one line on standard error after the page of a process started by
// hand from a terminal: it expected a web server, and what it lacked.
void NoteStartedByHand();

// The error text of a failure: its description, " Error Number = ", then
// the number with a blank before it when it is not negative.
std::string ComposeErrorText(const Failure& failure);

// Writes the whole error page from errorText, scriptName and adminAddress;
// where the client prefers JSON (PrefersJson of httpAccept), the failure's
// number and description as a JSON object instead.
// What the failed page still held is dropped; where some of it had already
// gone out, the error page rewinds over it where the output allows, and
// otherwise follows it. Never fails.
void WriteErrorPage(const Failure& failure);

// The failure a bad_alloc becomes. Returned, not thrown: it is made where
// memory has already run out.
Failure OutOfMemoryFailure();

// The failure anything thrown that is no Failure becomes.
Failure UnhandledExceptionFailure();

// Appends one entry to request.fields for each '=' in text: the filled
// entries first, those the text cannot fill left empty at the end.
void SplitFields(std::string_view text);

// For a POST request reads the body, splits it when it is form-encoded, then
// splits the query string. Raises InvalidArgument for a negative length,
// ShortRequestBody when the input ends early, and what UrlDecode raises.
void ReadFormData();

// Sends what the response holds to the output; the first bytes sent fix
// the response's start. Never fails.
void SendHeld();

// The error log's line for a failure: its number, its description, the
// detail given (a thrown exception's text), REQUEST_METHOD and SCRIPT_NAME,
// every byte outside printable ASCII written as \xHH, so nothing the
// request carries can break the log's lines. Ends in a line feed.
std::string ComposeLogLine(const Failure& failure, std::string_view detail);

// The CGI header block: the status line, the content type, "Vary: Accept"
// where asked, and the empty line.
void WriteHeaderBlock(std::string_view status, std::string_view contentType, bool varyOnAccept);

// The CGI header block opened by the given status line, then the start of
// the HTML document with the given title.
void WriteHeaderAndHead(std::string_view status, std::string_view title);

}  // namespace gateway
