// ReadFormData and SplitFields: the request body and the query string into
// decoded form fields.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway.h"
#include "platform.h"
#include "word_scan.h"

namespace {

// Reads start small and each piece is as large as all before it together,
// so memory follows the bytes that come, not the length a client declares.
constexpr std::size_t kFirstRead = 64 * 1024;

bool ContainsIgnoringCase(std::string_view text, std::string_view lower_needle) {
  auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
  return it != text.end();
}

struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// Reads exactly contentLength bytes into request.body, never asking for a
// byte past them. Raises ShortRequestBody when the input ends first. The
// pieces are joined once at the end: growing one string instead would fill
// each larger copy with zeros and then copy into it again.
void ReadBody() {
  const std::size_t declared = static_cast<std::size_t>(request.contentLength);
  std::vector<Piece> pieces;
  std::size_t arrived = 0;
  bool ended = false;
  while (arrived < declared && !ended) {
    const std::size_t room = std::min(declared - arrived, std::max(kFirstRead, arrived));
    Piece piece{std::make_unique_for_overwrite<char[]>(room), 0};
    platform::AdviseLargeBuffer(piece.bytes.get(), room);
    while (piece.size < room) {
      std::size_t n = platform::ReadHandle(request.stdinHandle, piece.bytes.get() + piece.size,
                                           room - piece.size);
      if (n == 0) {
        ended = true;
        break;
      }
      piece.size += n;
    }
    arrived += piece.size;
    pieces.push_back(std::move(piece));
  }
  std::string& body = request.body;
  body.reserve(arrived);
  platform::AdviseLargeBuffer(body.data(), arrived);
  for (const Piece& piece : pieces) body.append(piece.bytes.get(), piece.size);
  pieces.clear();  // before the fields are made, which can use the memory again
  if (arrived < declared) {
    RaiseShortRequestBody(static_cast<std::int64_t>(arrived), request.contentLength);
  }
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
      std::size_t amp = text.find('&', eq);
      if (amp == std::string_view::npos) amp = text.size();
      std::string_view value = text.substr(eq + 1, amp - eq - 1);
      k += 1 + word_scan::CountByte(value, '=');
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
