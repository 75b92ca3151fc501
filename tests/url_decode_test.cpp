#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime.h"
#include "url_decode.h"

using namespace gateway;

namespace {

struct DecodeCase {
  std::string in;
  std::string want;
  bool malformed;
};

const DecodeCase kDecodeCases[] = {
    {"", "", false},
    {"plain", "plain", false},
    {"a+b%21", "a b!", false},
    {"%41%42", "AB", false},
    {"%2B", "+", false},
    {"+%2B+", " + ", false},  // plus signs go first: an escaped plus stays one
    {"%25", "%", false},
    {"%2541", "%41", false},  // a produced '%' is not read again
    {"%252B", "%2B", false},
    {"%4", "\x04", false},    // one digit at the very end
    {"a%4", "a\x04", false},
    {"%00", std::string("\0", 1), false},
    {"a%00b", std::string("a\0b", 3), false},
    {"%e9", "\xe9", false},
    {"%E9", "\xe9", false},
    {"%fF", "\xff", false},
    {"100%", "", true},       // a lone '%'
    {"%", "", true},
    {"%zz", "", true},
    {"%G1", "", true},
    {"%1G", "", true},
    {"%4+", "", true},        // the '+' is a blank by the time the escape is read
    {"%+41", "", true},
    {"% 41", "", true},
    {"ok%41%", "", true},     // a good escape does not save a bad one later
    {"%-1", "", true},
    {"%0x", "", true},
};

TEST(UrlDecode, DecodesTable) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE("input: " + c.in);
    if (c.malformed) {
      try {
        UrlDecode(c.in);
        ADD_FAILURE() << "no failure raised";
      } catch (const Failure& failure) {
        EXPECT_EQ(kInvalidUrlData, failure.number);
        EXPECT_EQ("Invalid data passed to UrlDecode() function.", failure.description);
      }
    } else {
      EXPECT_EQ(c.want, UrlDecode(c.in));
    }
  }
}

TEST(UrlDecode, DecodesEveryByte) {
  for (int code = 0; code < 256; ++code) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", code);
    EXPECT_EQ(std::string(1, static_cast<char>(code)), UrlDecode(hex)) << hex;
  }
}

}  // namespace
