// ReadFormData and SplitFields: the request body and the query string into
// decoded form fields.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gateway.h"
#include "platform.h"
#include "word_scan.h"

namespace {

// The body's first room; it doubles from there as bytes arrive.
constexpr std::size_t kFirstRead = 64 * 1024;

// ASCII letters only: the program never sets a locale, so this is what
// std::tolower does here, without a call per character.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view lower_needle) {
  auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) { return LowerAscii(a) == b; });
  return it != text.end();
}

// Reads exactly contentLength bytes into request.body, never asking for a
// byte past them. The body grows with what has arrived, at most doubling,
// so memory follows the bytes that come, not the length a client declares.
// Raises ShortRequestBody when the input ends first.
void ReadBody() {
  const std::size_t declared = static_cast<std::size_t>(request.contentLength);
  std::string& body = request.body;
  std::size_t arrived = 0;
  while (arrived < declared) {
    if (arrived == body.size()) body.resize(std::min(declared, std::max(kFirstRead, 2 * arrived)));
    std::size_t n = platform::ReadHandle(request.stdinHandle, body.data() + arrived, body.size() - arrived);
    if (n == 0) break;
    arrived += n;
  }
  body.resize(arrived);
  if (arrived < declared) {
    RaiseShortRequestBody(static_cast<std::int64_t>(arrived), request.contentLength);
  }
}

}  // namespace

void ReadFormData() {
  if (request.requestMethod == "POST") {
    if (request.contentLength < 0) RaiseInvalidArgument();
    ReadBody();
    if (ContainsIgnoringCase(request.contentType, "www-form-urlencoded")) SplitFields(request.body);
  }
  SplitFields(request.queryString);
}

void SplitFields(std::string_view text) {
  // One entry for each '=' in the text. The entries are filled in one pass,
  // counting the '=' that values hold, and the rest added empty at the end,
  // also when decoding fails: the text is read once, not counted first.
  std::vector<FormField>& fields = request.fields;
  const std::size_t first = fields.size();
  std::size_t k = 0;
  try {
    // An entry runs from start to the first '&' after the next '='; a
    // segment with no '=' of its own becomes the front of the next
    // entry's name.
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t eq = text.find('=', start);
      if (eq == std::string_view::npos) break;
      ++k;
      std::size_t amp = word_scan::FindCounting(text, eq + 1, '&', '=', k);
      std::string_view value = text.substr(eq + 1, amp - eq - 1);
      fields.emplace_back().name = UrlDecode(text.substr(start, eq - start));
      fields.back().value = UrlDecode(value);
      start = amp + 1;
    }
  } catch (const Failure&) {
    fields.resize(first + word_scan::CountByte(text, '='));
    throw;
  }
  fields.resize(first + k);
}
