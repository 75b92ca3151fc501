// ReadFormData and SplitFields: the request body and the query string into
// decoded form fields.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "gateway.h"
#include "platform.h"

namespace {

// Reads start small and at most double with what has arrived, so memory
// follows the bytes that come, not the length a client declares.
constexpr std::size_t kFirstRead = 64 * 1024;

bool ContainsIgnoringCase(std::string_view text, std::string_view lower_needle) {
  auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
  return it != text.end();
}

// Reads exactly contentLength bytes into request.body, never asking for a
// byte past them. Raises ShortRequestBody when the input ends first.
void ReadBody() {
  const std::size_t declared = static_cast<std::size_t>(request.contentLength);
  std::string& body = request.body;
  std::size_t arrived = 0;
  while (arrived < declared) {
    if (arrived == body.size()) {
      body.resize(std::min(declared, std::max(kFirstRead, 2 * arrived)));
    }
    std::size_t n = platform::ReadHandle(request.stdinHandle, body.data() + arrived,
                                         body.size() - arrived);
    if (n == 0) {
      body.resize(arrived);
      RaiseShortRequestBody(static_cast<std::int64_t>(arrived), request.contentLength);
    }
    arrived += n;
  }
  body.resize(arrived);
}

}  // namespace

void ReadFormData() {
  if (request.requestMethod == "POST") {
    if (request.contentLength < 0) RaiseInvalidArgument();
    ReadBody();
    if (ContainsIgnoringCase(request.contentType, "www-form-urlencoded")) {
      SplitFields(request.body);
    }
  }
  SplitFields(request.queryString);
}

void SplitFields(std::string_view text) {
  const std::size_t k = static_cast<std::size_t>(std::count(text.begin(), text.end(), '='));
  if (k == 0) return;
  std::vector<FormField>& fields = request.fields;
  const std::size_t first = fields.size();
  fields.resize(first + k);

  // An entry runs from start to the first '&' after the next '='; a segment
  // with no '=' of its own becomes the front of the next entry's name.
  std::size_t start = 0;
  for (std::size_t i = first; i < first + k; ++i) {
    std::size_t eq = text.find('=', start);
    if (eq == std::string_view::npos) break;
    fields[i].name = UrlDecode(text.substr(start, eq - start));
    std::size_t amp = text.find('&', eq);
    if (amp == std::string_view::npos) amp = text.size();
    fields[i].value = UrlDecode(text.substr(eq + 1, amp - eq - 1));
    start = amp + 1;
    if (start > text.size()) break;
  }
}
