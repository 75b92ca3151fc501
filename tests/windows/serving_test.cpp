// The Windows serving backend's own address reader, against what
// inet_pton gives on POSIX for the same texts: it has no ws2_32 to ask.
#include <gtest/gtest.h>

#include <string>

#include "serving.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

TEST(NamedPipeServing, ReadsAddressesAsInetPtonDoes) {
  const std::string v6loopback = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* text;
    std::string want;  // "" for no address
  };
  const Case cases[] = {
      {"127.0.0.1", Bytes({127, 0, 0, 1})},
      {"0.0.0.0", Bytes({0, 0, 0, 0})},
      {"255.255.255.255", Bytes({255, 255, 255, 255})},
      {"::1", v6loopback},
      {"0:0:0:0:0:0:0:1", v6loopback},
      {"::", std::string(16, '\0')},
      {"2001:db8::ff00:42:8329", Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42, 0x83, 0x29})},
      {"2001:DB8:0:0:1::", Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"::ffff:10.0.0.1", Bytes({10, 0, 0, 1})},  // an IPv4-mapped address is its IPv4 bytes
      {"::10.0.0.1", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1})},
      {"", ""},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"localhost", ""},
      {":::", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"12345::", ""},
      {"1:2:3:4:5:6:7::8", ""},  // "::" standing for no group
      {"1:", ""},
      {":1", ""},
      {"::ffff:1.2.3.256", ""},
      {"g::1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, platform::ReadIpAddress(c.text)) << "\"" << c.text << "\"";
  }
}

}  // namespace
