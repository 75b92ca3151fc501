// The process's own lines when the log cannot take them: each lost line is
// counted, and the count goes out before the next line the log takes, to
// standard error or to the system log alike.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "process_log.h"

using namespace gateway;

namespace {

struct Write {
  std::size_t room;  // writes the log takes from here on (SIZE_MAX: all)
  const char* text;
};

// What the log holds after the writes, line by line.
std::vector<std::string> LogAfter(bool discarded, const std::vector<Write>& writes) {
  ResetGateway();
  fake.errorDiscarded = discarded;
  for (const Write& write : writes) {
    fake.logRoom = write.room;
    WriteProcessLine(write.text);
  }
  if (discarded) {
    EXPECT_EQ("", fake.errorOutput);
    return fake.systemLog;
  }
  EXPECT_TRUE(fake.systemLog.empty());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < fake.errorOutput.size();) {
    const std::size_t end = fake.errorOutput.find('\n', at);
    lines.push_back(fake.errorOutput.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

TEST(ProcessLog, ALostLineIsCountedAndTheCountPrecedesTheNextLineTaken) {
  const std::string kMany = "envpage: 3 lines dropped: the log could not take them\n";
  const std::string kOne = "envpage: 1 line dropped: the log could not take it\n";
  struct Case {
    const char* label;
    std::vector<Write> writes;
    std::vector<std::string> toStandardError;
    std::vector<std::string> toSystemLog;
  } const kCases[] = {
      {"the log takes every line", {{SIZE_MAX, "a"}, {SIZE_MAX, "b"}},
       {"envpage: a\n", "envpage: b\n"}, {"envpage: a\n", "envpage: b\n"}},
      {"three lost, then the log takes lines again", {{0, "a"}, {0, "b"}, {0, "c"}, {SIZE_MAX, "d"}, {SIZE_MAX, "e"}},
       {kMany, "envpage: d\n", "envpage: e\n"}, {kMany, "envpage: d\n", "envpage: e\n"}},
      {"one lost", {{0, "a"}, {SIZE_MAX, "b"}}, {kOne, "envpage: b\n"}, {kOne, "envpage: b\n"}},
      // Room for one write: standard error takes the count with its line in
      // it; the system log takes the count alone, and its line is the next
      // count.
      {"room for one write after three lost", {{0, "a"}, {0, "b"}, {0, "c"}, {1, "d"}, {SIZE_MAX, "e"}},
       {kMany, "envpage: d\n", "envpage: e\n"}, {kMany, kOne, "envpage: e\n"}},
  };
  for (bool discarded : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + (discarded ? ", system log" : ", standard error"));
      EXPECT_EQ(discarded ? c.toSystemLog : c.toStandardError, LogAfter(discarded, c.writes));
    }
  }
}

}  // namespace
