// The built program's memory as a whole process: the peak resident size of
// the child, as the kernel reports it, for requests whose cost must follow
// the bytes that arrive, not what a client declares or how the fields fall.
// What the program answers on every kind of output is in the fault tests'
// table (tests/program_cases.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_pages.h"
#include "program_cases.h"

namespace {

TEST(Program, HugeDeclaredLengthWithASmallBodyCostsLittle) {
  ChildResult result = RunChild({{"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"}, "0123456789"}, Output::kPipe);
  ASSERT_TRUE(result.exited) << Describe(result);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(ExpectedErrorPage("", ShortBodyText(10, 2147483647), ADMIN_ADDRESS), result.output);
  EXPECT_EQ("envpage: failure 65005: Request body ended after 10 of 2147483647 bytes. REQUEST_METHOD=POST SCRIPT_NAME=\n",
            result.errorOutput);
  EXPECT_LT(result.peakKilobytes, 64 * 1024);
}

TEST(Program, FieldListGrowsOnce) {
  // 4 MiB of '=' make 4,194,304 fields, almost all empty. A query string's
  // field after them must not make the list grow a second time, which would
  // hold the old list and a moved copy at once: both requests peak alike.
  const std::string body(4 * 1024 * 1024, '=');
  const std::vector<std::string> post = FormPost(body.size());
  long peaks[2] = {0, 0};
  for (int withQuery = 0; withQuery < 2; ++withQuery) {
    SCOPED_TRACE(withQuery ? "with a query string" : "body alone");
    std::vector<std::string> environment = post;
    if (withQuery) environment.push_back("QUERY_STRING=a=1");
    ChildResult result = RunChild({environment, body}, Output::kPipe);
    ASSERT_TRUE(result.exited) << Describe(result);
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(ExpectedEnvironmentPage("", environment), result.output);
    peaks[withQuery] = result.peakKilobytes;
  }
  std::printf("peak with the body alone %ld KiB, with a query string as well %ld KiB\n", peaks[0], peaks[1]);
  EXPECT_LE(std::max(peaks[0], peaks[1]), std::min(peaks[0], peaks[1]) * 115 / 100);
}

}  // namespace
