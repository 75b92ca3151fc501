// ReadFormData and SplitFields: the request body and the query string into
// decoded form fields.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "runtime.h"
#include "url_decode.h"
#include "word_scan.h"

namespace gateway {

namespace {

// The first piece of a body read; each further one is as large as all
// before it together.
constexpr std::size_t kFirstRead = 64 * 1024;

// ASCII letters only: the program never sets a locale, so this is what
// std::tolower does here, without a call per character.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view lower_needle) {
  auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) { return LowerAscii(a) == b; });
  return it != text.end();
}

// Reads into buffer until count bytes have arrived or the input ends;
// returns how many arrived.
std::size_t ReadFully(char* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    std::size_t n = channel->readBody(buffer + got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Bytes read before the body takes its declared length.
struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// Reads exactly contentLength bytes into request.body, never asking for a
// byte past them. Raises ShortRequestBody when the input ends first.
// While the rest is more than has arrived, the bytes go to pieces, each as
// large as all before it, so memory follows the bytes that come, not the
// length a client declares; then the body takes the declared length, the
// pieces are copied into it once and the rest is read in place. Growing
// the body itself would copy each byte again at every doubling, fill the
// new room with zeros first, and touch twice the memory.
void ReadBody() {
  const std::size_t declared = static_cast<std::size_t>(request.contentLength);
  std::string& body = request.body;
  std::vector<Piece> pieces;
  std::size_t arrived = 0;
  bool ended = false;
  while (!ended && declared - arrived > std::max(kFirstRead, arrived)) {
    const std::size_t room = std::max(kFirstRead, arrived);
    Piece piece{std::make_unique_for_overwrite<char[]>(room), 0};
    platform::PrepareLargeBuffer(piece.bytes.get(), room);
    piece.size = ReadFully(piece.bytes.get(), room);
    ended = piece.size < room;
    arrived += piece.size;
    pieces.push_back(std::move(piece));
  }
  body.reserve(ended ? arrived : declared);
  platform::PrepareLargeBuffer(body.data(), body.capacity());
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

// Appends the k entries of text, k being its count of '='.
void AppendFields(std::string_view text, std::size_t k) {
  if (k == 0) return;
  std::vector<FormField>& fields = request.fields;
  const std::size_t end = fields.size() + k;
  // The list takes all k entries at once; those the text cannot fill, one
  // for each '=' inside a value, stay empty at the end, also when decoding
  // fails part-way.
  std::size_t i = fields.size();
  fields.resize(end);
  // An entry runs from start to the first '&' after the next '='; a segment
  // with no '=' of its own becomes the front of the next entry's name.
  std::size_t start = 0;
  for (; i < end; ++i) {
    std::size_t eq = text.find('=', start);
    if (eq == std::string_view::npos) break;
    std::size_t amp = text.find('&', eq + 1);
    if (amp == std::string_view::npos) amp = text.size();
    fields[i].name = UrlDecode(text.substr(start, eq - start));
    fields[i].value = UrlDecode(text.substr(eq + 1, amp - eq - 1));
    start = amp + 1;
  }
}

}  // namespace

void ReadFormData() {
  bool split_body = false;
  if (request.requestMethod == "POST") {
    if (request.contentLength < 0) RaiseInvalidArgument();
    ReadBody();
    split_body = ContainsIgnoringCase(request.contentType, "www-form-urlencoded");
  }
  // Every entry is known before the splits: the list grows once, and a
  // large body's entries are never copied while the old list is held.
  const std::size_t body_entries = split_body ? word_scan::CountByte(request.body, '=') : 0;
  const std::size_t query_entries = word_scan::CountByte(request.queryString, '=');
  request.fields.reserve(request.fields.size() + body_entries + query_entries);
  AppendFields(request.body, body_entries);
  AppendFields(request.queryString, query_entries);
}

void SplitFields(std::string_view text) { AppendFields(text, word_scan::CountByte(text, '=')); }

}  // namespace gateway
