// The request's road, step by step: CONTENT_LENGTH, the body of a POST, its
// fields when it is form-encoded, the query string's fields, then the
// listing, whose counter stops at 32,767 entries. The first failure on the
// road ends it in the error page.
#include "expected_response.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected_pages.h"

namespace {

constexpr std::size_t kMostEntries = 32766;

// As getenv finds it: the first entry that starts with NAME=.
std::string Variable(const std::vector<std::string>& environment, const std::string& name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::string();
}

bool IsFormEncoded(std::string contentType) {
  for (char& c : contentType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return contentType.find("www-form-urlencoded") != std::string::npos;
}

// Walks the request's road, filling body and fields and, as far as the page
// got, written; returns the error text of the first failure, or nothing
// when the page completes.
std::optional<std::string> WalkRequest(const ModelRequest& r, ModelResponse& response,
                                       std::string& written) {
  const std::vector<std::string>& env = r.environment;
  std::optional<std::int32_t> length = ReferenceContentLength(Variable(env, "CONTENT_LENGTH"));
  if (!length) return kOverflowText;

  std::vector<ReferenceField>& fields = response.fields;
  fields.resize(1);
  if (Variable(env, "REQUEST_METHOD") == "POST") {
    if (*length < 0) return std::string("Invalid argument. Error Number =  65003");
    const std::size_t declared = static_cast<std::size_t>(*length);
    // Never a byte past the declared length; an early end keeps what came.
    response.body = r.input.substr(0, declared);
    response.inputTaken = response.body.size();
    if (r.input.size() < declared) return ShortBodyText(r.input.size(), declared);
    if (IsFormEncoded(Variable(env, "CONTENT_TYPE")) && !ReferenceSplitFields(response.body, fields)) {
      return kInvalidUrlDataText;
    }
  }
  if (!ReferenceSplitFields(Variable(env, "QUERY_STRING"), fields)) return kInvalidUrlDataText;

  if (ReferencePrefersJson(Variable(env, "HTTP_ACCEPT"))) {
    // The environment is counted before the document starts: too long a
    // one writes nothing of it.
    if (env.size() > kMostEntries) return kOverflowText;
    std::vector<std::pair<std::string, std::string>> decoded;
    for (std::size_t i = 1; i < fields.size(); ++i) decoded.emplace_back(fields[i].name, fields[i].value);
    written = ExpectedJsonPage(Variable(env, "SERVER_SOFTWARE"), env, decoded);
    return std::nullopt;
  }
  const std::string software = Escaped(Variable(env, "SERVER_SOFTWARE"));
  if (env.size() > kMostEntries) {
    // The counter overflows after the 32,767th line: the closing lines never come.
    std::vector<std::string> listed(env.begin(), env.begin() + kMostEntries + 1);
    written = ExpectedPartialPage(software, EscapedAll(listed));
    return kOverflowText;
  }
  written = ExpectedEnvironmentPage(software, EscapedAll(env));
  return std::nullopt;
}

}  // namespace

ModelResponse ExpectResponse(const ModelRequest& r, const std::string& adminAddress) {
  ModelResponse response;
  std::string written;
  std::optional<std::string> errorText = WalkRequest(r, response, written);
  const std::string before = r.outputIsFile ? r.fileBefore : std::string();
  if (!errorText) {
    response.output = before + written;
    return response;
  }
  std::string errorPage = ExpectedErrorPage(Escaped(Variable(r.environment, "SCRIPT_NAME")),
                                            *errorText, adminAddress);
  if (ReferencePrefersJson(Variable(r.environment, "HTTP_ACCEPT"))) {
    // The error object holds the text's two parts apart.
    const std::size_t mark = errorText->rfind(" Error Number = ");
    const int number = std::stoi(errorText->substr(mark + 16));
    errorPage = ExpectedJsonError(number, errorText->substr(0, mark), adminAddress);
  }
  // A page under the holding bound of 1 MiB is dropped whole, so the error
  // page goes out alone on every output; past it, a file is rewound to where
  // the response began and a pipe carries the partial page first.
  response.exitStatus = 1;
  const bool held = written.size() < 1024 * 1024;
  response.output = r.outputIsFile || held ? before + errorPage : written + errorPage;
  return response;
}
