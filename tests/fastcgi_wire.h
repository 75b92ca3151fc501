// FastCGI records written out by hand, as a server sends them, and the
// responder's output read back by the literal reference: what the tests of
// the responder and of its deadlines share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reference_fastcgi.h"

namespace fastcgi_wire {

using namespace std::string_literals;

// --- What a server sends, written out by hand.

constexpr int kBegin = 1, kAbort = 2, kEnd = 3, kParams = 4, kStdin = 5, kStdout = 6, kStderr = 7, kData = 8,
              kGetValues = 9, kValuesResult = 10, kUnknown = 11;
constexpr int kKeep = 1;

inline std::string Byte(unsigned value) { return std::string(1, static_cast<char>(value & 0xff)); }

// A record with the given padding (-1: to a multiple of 8), whose padding
// bytes are not zero, so reading them as content would show.
inline std::string Rec(int type, int id, std::string_view content, int padding = -1, int version = 1) {
  if (padding < 0) padding = static_cast<int>((8 - content.size() % 8) % 8);
  return Byte(version) + Byte(type) + Byte(id >> 8) + Byte(id) + Byte(static_cast<unsigned>(content.size() >> 8)) +
         Byte(static_cast<unsigned>(content.size())) + Byte(padding) + Byte(0) + std::string(content) +
         std::string(padding, '\xaa');
}

inline std::string Length(std::size_t n) {
  if (n < 128) return Byte(static_cast<unsigned>(n));
  return Byte(static_cast<unsigned>(n >> 24) | 0x80) + Byte(static_cast<unsigned>(n >> 16)) +
         Byte(static_cast<unsigned>(n >> 8)) + Byte(static_cast<unsigned>(n));
}

inline std::string Pair(std::string_view name, std::string_view value) {
  return Length(name.size()) + Length(value.size()) + std::string(name) + std::string(value);
}

inline std::string Begin(int id, int flags = 0, int role = 1) {
  return Rec(kBegin, id, Byte(role >> 8) + Byte(role) + Byte(flags) + std::string(5, '\0'));
}

// One PARAMS record; content of at most 65,535 bytes.
inline std::string Params(int id, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string content;
  for (const auto& [name, value] : pairs) content += Pair(name, value);
  EXPECT_LE(content.size(), 65535u) << "use ParamsStream";
  return Rec(kParams, id, content);
}

inline std::string ParamsEnd(int id) { return Rec(kParams, id, ""); }
inline std::string Stdin(int id, std::string_view bytes) { return Rec(kStdin, id, bytes); }
inline std::string StdinEnd(int id) { return Rec(kStdin, id, ""); }
inline std::string Abort(int id) { return Rec(kAbort, id, ""); }

inline std::string GetValues(const std::vector<std::string>& names) {
  std::string content;
  for (const std::string& name : names) content += Pair(name, "");
  return Rec(kGetValues, 0, content);
}

// A stream of any length as PARAMS records of at most 65,535 bytes, then the end.
inline std::string ParamsStream(int id, std::string_view stream) {
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += 65535) out += Rec(kParams, id, stream.substr(at, 65535));
  return out + ParamsEnd(id);
}

// A whole request with the given params and body, the body in one record.
inline std::string Request(int id, int flags, const std::vector<std::pair<std::string, std::string>>& params,
                    std::string_view body = "") {
  std::string stream;
  for (const auto& [name, value] : params) stream += Pair(name, value);
  return Begin(id, flags) + ParamsStream(id, stream) + (body.empty() ? "" : Stdin(id, body)) + StdinEnd(id);
}

// --- What the responder answers, read back.

struct Out {
  int type;
  int id;
  std::string content;
  bool operator==(const Out&) const = default;
};

inline void PrintTo(const Out& out, std::ostream* os) {
  *os << "{type " << out.type << ", id " << out.id << ", " << out.content.size() << " bytes";
  if (out.content.size() <= 64) *os << " \"" << ::testing::PrintToString(out.content) << "\"";
  *os << "}";
}

using Outs = std::vector<Out>;

inline Outs operator+(Outs a, const Outs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string Uint32(std::uint32_t n) { return Byte(n >> 24) + Byte(n >> 16) + Byte(n >> 8) + Byte(n); }

inline Out End(int id, std::int32_t status, int protocolStatus) {
  return {kEnd, id, Uint32(static_cast<std::uint32_t>(status)) + Byte(protocolStatus) + std::string(3, '\0')};
}

inline Out Values(std::string content) { return {kValuesResult, 0, std::move(content)}; }
inline Out Unknown(int type) { return {kUnknown, 0, Byte(type) + std::string(7, '\0')}; }

// The response of a request that ran: STDOUT records cut at 65,535, the
// empty one, then END_REQUEST.
inline Outs Response(int id, std::string_view text, std::int32_t status) {
  Outs out;
  for (std::size_t at = 0; at < text.size(); at += 65535) out.push_back({kStdout, id, std::string(text.substr(at, 65535))});
  out.push_back({kStdout, id, ""});
  out.push_back(End(id, status, 0));
  return out;
}

// The records of a connection's output, read by the literal reference; a
// record that is not well formed (version, reserved byte, padding to 8 with
// zeros, cut off) fails the test.
inline Outs ParseOutput(const std::string& output) {
  const ReferenceFraming framing = ReferenceRecords(output);
  EXPECT_FALSE(framing.cutOff) << "the output ends inside a record";
  Outs records;
  for (const ReferenceRecord& record : framing.records) {
    EXPECT_EQ(1u, record.version);
    EXPECT_EQ(0u, record.reserved);
    EXPECT_EQ(std::string((8 - record.content.size() % 8) % 8, '\0'), record.padding);
    records.push_back({static_cast<int>(record.type), static_cast<int>(record.requestId), record.content});
  }
  return records;
}


}  // namespace fastcgi_wire
