#include <gtest/gtest.h>

#include <string>

#include "runtime.h"

using namespace gateway;

namespace {

struct LengthCase {
  std::string text;
  std::int32_t want;
  bool overflows;
};

const LengthCase kLengthCases[] = {
    {"", 0, false},
    {"0", 0, false},
    {"42", 42, false},
    {"   42", 42, false},
    {"\t42", 42, false},
    {"12abc", 12, false},
    {"-5", -5, false},
    {"+7", 7, false},
    {"2.5", 2, false},         // an exact half goes to the even neighbour
    {"3.5", 4, false},
    {"2.51", 3, false},
    {"2.4999", 2, false},
    {"-2.5", -2, false},
    {"-3.5", -4, false},
    {".5", 0, false},
    {"1.5000", 2, false},
    {"7.", 7, false},
    {"abc", 0, false},         // no digits
    {"-", 0, false},
    {"4 2", 4, false},         // no blanks between digits
    {"1e3", 1, false},         // no exponents
    {"0x10", 0, false},        // no radix prefixes
    {"42 ", 42, false},
    {"2147483647", 2147483647, false},
    {"-2147483648", INT32_MIN, false},
    {"2147483647.4", 2147483647, false},
    {"2147483647.5", 0, true},  // rounds to 2^31
    {"2147483648", 0, true},
    {"-2147483649", 0, true},
    {"99999999999999999999999", 0, true},
};

TEST(ReadContentLength, ReadsTable) {
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    if (c.overflows) {
      try {
        ReadContentLength(c.text);
        ADD_FAILURE() << "no failure raised";
      } catch (const Failure& failure) {
        EXPECT_EQ(kArithmeticOverflow, failure.number);
      }
    } else {
      EXPECT_EQ(c.want, ReadContentLength(c.text));
    }
  }
}

}  // namespace
