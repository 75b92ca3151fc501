// The FastCGI wire format, bytes only: record headers, records and streams,
// name-value pairs, and the fixed bodies of the management and request
// records. Nothing here reads or writes a handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fastcgi {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderLength = 8;
constexpr std::size_t kLargestContent = 65535;  // the header's 16-bit content length
constexpr std::uint16_t kManagementId = 0;      // records about the connection, not a request

// Record types.
constexpr std::uint8_t kBeginRequest = 1;
constexpr std::uint8_t kAbortRequest = 2;
constexpr std::uint8_t kEndRequest = 3;
constexpr std::uint8_t kParams = 4;
constexpr std::uint8_t kStdin = 5;
constexpr std::uint8_t kStdout = 6;
constexpr std::uint8_t kStderr = 7;
constexpr std::uint8_t kGetValues = 9;
constexpr std::uint8_t kGetValuesResult = 10;
constexpr std::uint8_t kUnknownType = 11;

// The role a BEGIN_REQUEST asks for that this program takes.
constexpr std::uint16_t kResponder = 1;

// The BEGIN_REQUEST flag that keeps the connection open after the request.
constexpr std::uint8_t kKeepConnection = 1;

// Protocol statuses of an END_REQUEST.
constexpr std::uint8_t kRequestComplete = 0;
constexpr std::uint8_t kCantMultiplexConnection = 1;
constexpr std::uint8_t kOverloaded = 2;
constexpr std::uint8_t kUnknownRole = 3;

// The names of FCGI_GET_VALUES a responder answers.
constexpr std::string_view kMaxConnsName = "FCGI_MAX_CONNS";
constexpr std::string_view kMaxReqsName = "FCGI_MAX_REQS";
constexpr std::string_view kMpxsConnsName = "FCGI_MPXS_CONNS";

struct RecordHeader {
  std::uint8_t version = kVersion;
  std::uint8_t type = 0;
  std::uint16_t requestId = 0;
  std::uint16_t contentLength = 0;
  std::uint8_t paddingLength = 0;
};

// The header held in the first kHeaderLength bytes at bytes. The version is
// returned as it came: checking it is the reader's business.
RecordHeader DecodeRecordHeader(const char* bytes);

// Appends one record: header, content, zero padding to a multiple of 8.
// content is at most kLargestContent bytes.
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t requestId,
                  std::string_view content);

// Appends bytes to a stream (STDOUT, STDERR, ...) as records of at most
// kLargestContent bytes each; nothing for no bytes, since an empty record
// ends the stream.
void AppendStreamRecords(std::string& out, std::uint8_t type, std::uint16_t requestId,
                         std::string_view bytes);

// Appends the empty record that ends a stream.
void AppendStreamEnd(std::string& out, std::uint8_t type, std::uint16_t requestId);

// One name-value pair, pointing into the stream it was decoded from.
struct NameValue {
  std::string_view name;
  std::string_view value;
};

// Every pair of a whole name-value stream, in the order they came. Nothing
// when a length is cut off by the end of the stream or names more bytes
// than the stream has left.
std::optional<std::vector<NameValue>> DecodeNameValuePairs(std::string_view stream);

// A whole PARAMS stream as NAME=value entries in the order received;
// nothing where DecodeNameValuePairs gives nothing.
std::optional<std::vector<std::string>> DecodeParams(std::string_view stream);

// Appends one pair: each length in one byte up to 127, in four (high bit
// set) above. Each of name and value is under 2^31 bytes.
void AppendNameValue(std::string& out, std::string_view name, std::string_view value);

struct BeginRequestBody {
  std::uint16_t role = 0;
  std::uint8_t flags = 0;
};

// The role and flags of a BEGIN_REQUEST's content; nothing when it is
// shorter than its 8 bytes.
std::optional<BeginRequestBody> DecodeBeginRequestBody(std::string_view content);

// The 8 content bytes of an END_REQUEST: the application's status as a
// 32-bit two's complement number, then the protocol status.
std::string EncodeEndRequestBody(std::int32_t appStatus, std::uint8_t protocolStatus);

// The 8 content bytes of an UNKNOWN_TYPE answer to a record of that type.
std::string EncodeUnknownTypeBody(std::uint8_t type);

}  // namespace fastcgi
