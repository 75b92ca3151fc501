// The reading of CONTENT_LENGTH against its reference, for every text: the
// same value, or the same overflow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "finding.h"
#include "runtime.h"
#include "references.h"

using namespace gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::int32_t> want = ReferenceContentLength(text);
  std::string wantShown = want ? std::to_string(*want) : "overflow 65002";
  std::int32_t got;
  try {
    got = ReadContentLength(text);
  } catch (const Failure& failure) {
    if (failure.number != kArithmeticOverflow || failure.description != "Arithmetic overflow.") {
      ReportFinding("ReadContentLength raised the wrong failure", text, "65002",
                    std::to_string(failure.number) + " " + failure.description);
    }
    if (want) ReportFinding("ReadContentLength overflowed on a value in range", text, wantShown,
                            "overflow 65002");
    return 0;
  }
  if (!want || got != *want) {
    ReportFinding("ReadContentLength read a different value", text, wantShown, std::to_string(got));
  }
  return 0;
}
