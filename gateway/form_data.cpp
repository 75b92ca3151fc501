// ReadFormData and SplitFields: the request body and the query string into
// decoded form fields.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gateway.h"
#include "platform.h"
#include "word_scan.h"

namespace {

// Reads start small and each piece is at most as large as all before it
// together, so memory follows the bytes that come, not the length a client
// declares.
constexpr std::size_t kFirstRead = 64 * 1024;

// ASCII letters only: the program never sets a locale, so this is what
// std::tolower does here, without a call per character.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view lower_needle) {
  auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) { return LowerAscii(a) == b; });
  return it != text.end();
}

// Decoded fields take at most as many bytes as their text. Asking for that
// much at once, as one large buffer, and handing it back leaves the room
// on the heap, in large pages where the platform has them: otherwise
// thousands of fields would each fault in their own small pages.
void MakeRoomForFields(std::size_t text_size) {
  constexpr std::size_t kWorthIt = 4 * 1024 * 1024;
  if (text_size < kWorthIt) return;
  try {
    auto room = std::make_unique_for_overwrite<char[]>(text_size);
    platform::AdviseLargeBuffer(room.get(), text_size);
  } catch (const std::bad_alloc&) {
    // Only a hint: the fields may still fit where the room did not.
  }
}

struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// Reads into buffer until count bytes have arrived or the input ends;
// returns how many arrived.
std::size_t ReadFully(char* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    std::size_t n = platform::ReadHandle(request.stdinHandle, buffer + got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Reads exactly contentLength bytes into request.body, never asking for a
// byte past them. Raises ShortRequestBody when the input ends first.
// While the rest would not fit in one more piece, the bytes go to pieces;
// the last piece is the body itself, which the earlier ones are copied into
// once. Growing one string instead would fill each larger copy with zeros
// and copy into it again, and touch twice the memory.
void ReadBody() {
  const std::size_t declared = static_cast<std::size_t>(request.contentLength);
  std::string& body = request.body;
  std::vector<Piece> pieces;
  std::size_t arrived = 0;
  bool ended = false;
  while (!ended && declared - arrived > std::max(kFirstRead, arrived)) {
    const std::size_t room = std::max(kFirstRead, arrived);
    Piece piece{std::make_unique_for_overwrite<char[]>(room), 0};
    platform::AdviseLargeBuffer(piece.bytes.get(), room);
    piece.size = ReadFully(piece.bytes.get(), room);
    ended = piece.size < room;
    arrived += piece.size;
    pieces.push_back(std::move(piece));
  }
  const std::size_t whole = ended ? arrived : declared;
  body.reserve(whole);
  platform::AdviseLargeBuffer(body.data(), whole);
  for (const Piece& piece : pieces) body.append(piece.bytes.get(), piece.size);
  pieces.clear();  // before the fields are made, which can use the memory again
  if (!ended) {
    body.resize(declared);
    arrived += ReadFully(body.data() + arrived, declared - arrived);
    body.resize(arrived);
  }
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
      MakeRoomForFields(request.body.size());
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
