// Records and name-value pairs as their layout reads: each field taken at
// its offset, every sum done in 64 bits, nothing shared with the gateway.
#include <cstdint>

#include "reference_fastcgi.h"

namespace {

std::uint64_t ByteAt(const std::string& s, std::uint64_t at) { return static_cast<unsigned char>(s[at]); }

}  // namespace

ReferenceRecord ReferenceHeader(const std::string& text) {
  ReferenceRecord record;
  record.version = static_cast<unsigned>(ByteAt(text, 0));
  record.type = static_cast<unsigned>(ByteAt(text, 1));
  record.requestId = static_cast<unsigned>(ByteAt(text, 2) * 256 + ByteAt(text, 3));
  record.reserved = static_cast<unsigned>(ByteAt(text, 7));
  return record;
}

ReferenceFraming ReferenceRecords(const std::string& bytes) {
  ReferenceFraming framing;
  std::uint64_t at = 0;
  const std::uint64_t size = bytes.size();
  while (at < size) {
    // Header: version, type, id (2), content length (2), padding length, reserved.
    if (at + 8 > size) {
      framing.cutOff = true;
      break;
    }
    const std::uint64_t contentLength = ByteAt(bytes, at + 4) * 256 + ByteAt(bytes, at + 5);
    const std::uint64_t paddingLength = ByteAt(bytes, at + 6);
    if (at + 8 + contentLength + paddingLength > size) {
      framing.cutOff = true;
      break;
    }
    ReferenceRecord record = ReferenceHeader(bytes.substr(at, 8));
    record.content = bytes.substr(at + 8, contentLength);
    record.padding = bytes.substr(at + 8 + contentLength, paddingLength);
    framing.records.push_back(record);
    at = at + 8 + contentLength + paddingLength;
  }
  return framing;
}

std::optional<std::vector<ReferencePair>> ReferencePairs(const std::string& stream) {
  std::vector<ReferencePair> pairs;
  std::uint64_t at = 0;
  const std::uint64_t size = stream.size();
  while (at < size) {
    std::uint64_t lengths[2] = {0, 0};
    for (std::uint64_t& length : lengths) {
      // A first byte under 128 is the length; otherwise it and the three
      // after it are, without the top bit.
      if (at + 1 > size) return std::nullopt;
      if (ByteAt(stream, at) < 128) {
        length = ByteAt(stream, at);
        at = at + 1;
      } else {
        if (at + 4 > size) return std::nullopt;
        length = (ByteAt(stream, at) - 128) * 16777216 + ByteAt(stream, at + 1) * 65536 +
                 ByteAt(stream, at + 2) * 256 + ByteAt(stream, at + 3);
        at = at + 4;
      }
    }
    if (at + lengths[0] + lengths[1] > size) return std::nullopt;
    pairs.push_back({stream.substr(at, lengths[0]), stream.substr(at + lengths[0], lengths[1])});
    at = at + lengths[0] + lengths[1];
  }
  return pairs;
}
