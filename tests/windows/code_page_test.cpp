// envpage.exe under the double-byte ANSI code page 932: the captured server
// software, long enough that a count in characters instead of bytes would
// cut it, must head the page whole. The driver and the child take the code
// page from the process they run in, so this program is started under it
// (tests/windows/CMakeLists.txt gives wine a Japanese locale).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_pages.h"
#include "program_cases.h"
#include "run_program.h"

namespace {

// The text in code page 932.
std::string InCodePage932(const std::wstring& text) {
  int n = WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(932, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  return bytes;
}

TEST(WindowsCodePage932, HeadingShowsTheWholeDoubleByteText) {
  ASSERT_EQ(932u, GetACP()) << "run this program under code page 932 (under wine: LC_ALL=ja_JP.UTF-8)";
  // Japanese display software: trail bytes include '\' (0x5c) and bytes of
  // the ASCII letters' range.
  std::wstring software;
  for (int i = 0; i < 200; ++i) software += L"\u65e5\u672c\u8a9e\u306e\u8868\u793a\u30bd\u30d5\u30c8/";
  const std::string bytes = InCodePage932(software);
  ASSERT_EQ(3800u, bytes.size());
  ASSERT_NE(std::string::npos, bytes.find('\x5c'));
  const std::vector<std::string> environment = {"SERVER_SOFTWARE=" + bytes, "REQUEST_METHOD=GET",
                                                "HTTP_USER_AGENT=" + bytes.substr(0, 18)};
  const std::vector<std::string> received = ReceivedEnvironment(environment);
  Result result = RunProgram({environment});
  EXPECT_EQ(0u, result.exitCode);
  EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage(bytes, EscapedAll(received)), result.output));
}

}  // namespace
