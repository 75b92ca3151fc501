// The FastCGI wire format: every number on the wire is big-endian.
#include "fastcgi_protocol.h"

#include <utility>

namespace fastcgi {

namespace {

// The cast to an unsigned byte matters where char is signed: 0xff would otherwise widen to -1 and
// spoil the shifts that join bytes into numbers. Nothing is bounds-checked here, so callers check
// the size first.
std::uint8_t ByteAt(const char* bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// Only the low 8 bits are kept, so callers shift the byte they want down and need not mask it:
// 0x1234 >> 8 gives 0x12, and 0x1234 itself gives 0x34.
void AppendByte(std::string& out, unsigned value) { out.push_back(static_cast<char>(value & 0xff)); }

void AppendUint32(std::string& out, std::uint32_t value) {
  AppendByte(out, value >> 24);
  AppendByte(out, value >> 16);
  AppendByte(out, value >> 8);
  AppendByte(out, value);
}

// The high bit of the first byte tells ReadLength which form follows: 127 goes out as 7f, 128 as
// 80 00 00 80.
void AppendLength(std::string& out, std::size_t length) {
  if (length <= 127) {
    AppendByte(out, static_cast<unsigned>(length));
  } else {
    AppendUint32(out, static_cast<std::uint32_t>(length) | 0x80000000u);
  }
}

// Reads one length at at, moving past it; false when the stream ends
// inside it.
bool ReadLength(std::string_view stream, std::size_t& at, std::size_t& length) {
  if (at >= stream.size()) return false;
  const std::uint8_t first = ByteAt(stream.data(), at);
  if (first < 0x80) {
    length = first;
    at += 1;
    return true;
  }
  // at is below the size by now, so the subtraction cannot wrap; on failure at stays on the
  // length's first byte.
  if (stream.size() - at < 4) return false;
  // The mask drops the flag bit, leaving 31 bits of length: 80 00 01 2c reads as 300.
  length = (static_cast<std::size_t>(first & 0x7f) << 24) |
           (static_cast<std::size_t>(ByteAt(stream.data(), at + 1)) << 16) |
           (static_cast<std::size_t>(ByteAt(stream.data(), at + 2)) << 8) |
           static_cast<std::size_t>(ByteAt(stream.data(), at + 3));
  at += 4;
  return true;
}

}  // namespace

RecordHeader DecodeRecordHeader(const char* bytes) {
  RecordHeader header;
  header.version = ByteAt(bytes, 0);
  header.type = ByteAt(bytes, 1);
  header.requestId = static_cast<std::uint16_t>((ByteAt(bytes, 2) << 8) | ByteAt(bytes, 3));
  header.contentLength = static_cast<std::uint16_t>((ByteAt(bytes, 4) << 8) | ByteAt(bytes, 5));
  header.paddingLength = ByteAt(bytes, 6);
  return header;  // byte 7 is reserved
}

namespace {

// The padding that brings a record of this content length to a multiple of 8.
std::size_t PaddingFor(std::size_t contentLength) { return (8 - contentLength % 8) % 8; }

}  // namespace

void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t requestId,
                  std::string_view content) {
  // The header is itself 8 bytes, so padding the content alone aligns the whole record: 13 bytes
  // of content take 3 of padding, 24 in all, and 16 take none.
  const std::size_t padding = PaddingFor(content.size());
  out.reserve(out.size() + kHeaderLength + content.size() + padding);
  AppendByte(out, kVersion);
  AppendByte(out, type);
  AppendByte(out, requestId >> 8);
  AppendByte(out, requestId);
  // Only the low 16 bits of the size fit here, yet all of content is appended below. Content past
  // kLargestContent would leave a reader looking for the next header in the wrong place.
  AppendByte(out, static_cast<unsigned>(content.size() >> 8));
  AppendByte(out, static_cast<unsigned>(content.size()));
  AppendByte(out, static_cast<unsigned>(padding));
  AppendByte(out, 0);
  out.append(content);
  out.append(padding, '\0');
}

void AppendStreamRecords(std::string& out, std::uint8_t type, std::uint16_t requestId,
                         std::string_view bytes) {
  // 70000 bytes become records of 65535 and 4465.
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < kLargestContent ? bytes.size() : kLargestContent;
    AppendRecord(out, type, requestId, bytes.substr(0, piece));
    bytes.remove_prefix(piece);
  }
}

void AppendStreamEnd(std::string& out, std::uint8_t type, std::uint16_t requestId) {
  AppendRecord(out, type, requestId, {});
}

// An empty stream gives an empty vector, which is distinct from the nullopt of a malformed one.
// The views are valid only while the stream's bytes are.
std::optional<std::vector<NameValue>> DecodeNameValuePairs(std::string_view stream) {
  std::vector<NameValue> pairs;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t nameLength = 0;
    std::size_t valueLength = 0;
    // Both lengths come before the name, so they are read in this order before any text is taken.
    if (!ReadLength(stream, at, nameLength) || !ReadLength(stream, at, valueLength)) return std::nullopt;
    // Compared with what is left, never added up: two 31-bit lengths cannot
    // wrap a position on a 32-bit platform this way.
    const std::size_t left = stream.size() - at;
    // The first test keeps left - nameLength from wrapping. With 5 bytes left, a name of 3 and a
    // value of 3 fail, since 3 > 2.
    if (nameLength > left || valueLength > left - nameLength) return std::nullopt;
    pairs.push_back({stream.substr(at, nameLength), stream.substr(at + nameLength, valueLength)});
    at += nameLength + valueLength;
  }
  return pairs;
}

// Entries are copies, so they outlive the stream. Repeated names stay as separate entries, and an
// empty value still gives "NAME=".
std::optional<std::vector<std::string>> DecodeParams(std::string_view stream) {
  std::optional<std::vector<NameValue>> pairs = DecodeNameValuePairs(stream);
  if (!pairs) return std::nullopt;
  std::vector<std::string> entries;
  entries.reserve(pairs->size());
  for (const NameValue& pair : *pairs) {
    std::string entry;
    entry.reserve(pair.name.size() + 1 + pair.value.size());
    entry.append(pair.name).append(1, '=').append(pair.value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void AppendNameValue(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name);
  out.append(value);
}

std::optional<BeginRequestBody> DecodeBeginRequestBody(std::string_view content) {
  // Longer content is accepted and the excess ignored.
  if (content.size() < 8) return std::nullopt;
  BeginRequestBody body;
  body.role = static_cast<std::uint16_t>((ByteAt(content.data(), 0) << 8) | ByteAt(content.data(), 1));
  body.flags = ByteAt(content.data(), 2);
  return body;  // five reserved bytes follow
}

std::string EncodeEndRequestBody(std::int32_t appStatus, std::uint8_t protocolStatus) {
  std::string body;
  // Converting to unsigned keeps the bit pattern, so -1 goes out as ff ff ff ff.
  AppendUint32(body, static_cast<std::uint32_t>(appStatus));
  AppendByte(body, protocolStatus);
  body.append(3, '\0');
  return body;
}

std::string EncodeUnknownTypeBody(std::uint8_t type) {
  std::string body;
  AppendByte(body, type);
  body.append(7, '\0');
  return body;
}

}  // namespace fastcgi
