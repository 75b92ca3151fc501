// The request record and LoadRequest, which fills it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gateway_config.h"
#include "platform.h"
#include "runtime.h"

CgiRequest request;

namespace gateway {

namespace {

// Each request variable in capture order, with the field that holds it.
struct RequestVariable {
  const char* name;
  std::string CgiRequest::*field;
};

constexpr RequestVariable kRequestVariables[] = {
    {"HTTP_ACCEPT", &CgiRequest::httpAccept},
    {"AUTH_TYPE", &CgiRequest::authType},
    {"CONTENT_LENGTH", &CgiRequest::contentLengthText},
    {"CONTENT_TYPE", &CgiRequest::contentType},
    {"HTTP_COOKIE", &CgiRequest::httpCookie},
    {"GATEWAY_INTERFACE", &CgiRequest::gatewayInterface},
    {"PATH_INFO", &CgiRequest::pathInfo},
    {"PATH_TRANSLATED", &CgiRequest::pathTranslated},
    {"QUERY_STRING", &CgiRequest::queryString},
    {"HTTP_REFERER", &CgiRequest::httpReferer},
    {"REMOTE_ADDR", &CgiRequest::remoteAddr},
    {"REMOTE_HOST", &CgiRequest::remoteHost},
    {"REMOTE_IDENT", &CgiRequest::remoteIdent},
    {"REMOTE_USER", &CgiRequest::remoteUser},
    {"REQUEST_METHOD", &CgiRequest::requestMethod},
    {"SCRIPT_NAME", &CgiRequest::scriptName},
    {"SERVER_SOFTWARE", &CgiRequest::serverSoftware},
    {"SERVER_NAME", &CgiRequest::serverName},
    {"SERVER_PORT", &CgiRequest::serverPort},
    {"SERVER_PROTOCOL", &CgiRequest::serverProtocol},
    {"HTTP_USER_AGENT", &CgiRequest::httpUserAgent},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void LoadRequest() {
  // Handles and address come first: the error page needs both.
  request.stdinHandle = channel->getHandle(platform::kStandardInput);
  request.stdoutHandle = channel->getHandle(platform::kStandardOutput);
  request.adminAddress = kAdminAddress;
  for (const RequestVariable& variable : kRequestVariables) {
    request.*variable.field = channel->getVariable(variable.name);
  }
  request.contentLength = ReadContentLength(request.contentLengthText);
  request.fields.assign(1, FormField{});
}

void ReleaseRequest() {
  // Assigning an empty record would keep the strings' room: a short string
  // moved in is copied into the buffer already there. Swapped out, the old
  // buffers go with the record that leaves scope.
  CgiRequest empty;
  std::swap(request, empty);
  HeldResponse none;
  std::swap(response, none);
}

std::int32_t ReadContentLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  // The whole part saturates just past the 32-bit range: anything larger
  // overflows whatever the fraction says.
  constexpr std::int64_t kPastRange = std::int64_t{1} << 32;
  std::int64_t whole = 0;
  while (i < text.size() && IsDigit(text[i])) {
    whole = whole * 10 + (text[i++] - '0');
    if (whole > kPastRange) whole = kPastRange;
  }

  // Only how the fraction compares with one half matters for rounding.
  int against_half = -1;  // below, exactly, above: -1, 0, 1
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i < text.size() && IsDigit(text[i])) {
      char first = text[i++];
      bool rest_nonzero = false;
      while (i < text.size() && IsDigit(text[i])) rest_nonzero |= text[i++] != '0';
      if (first > '5' || (first == '5' && rest_nonzero)) against_half = 1;
      else if (first == '5') against_half = 0;
    }
  }
  if (against_half > 0 || (against_half == 0 && whole % 2 == 1)) ++whole;

  std::int64_t value = negative ? -whole : whole;
  if (value > INT32_MAX || value < INT32_MIN) RaiseArithmeticOverflow();
  return static_cast<std::int32_t>(value);
}

}  // namespace gateway

std::optional<std::string_view> GetEnvironmentEntry(std::size_t n) { return gateway::channel->getEntry(n); }
