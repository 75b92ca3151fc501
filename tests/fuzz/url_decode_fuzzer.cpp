// UrlDecode against its reference: the same text, or the same failure, for
// every input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "finding.h"
#include "runtime.h"
#include "references.h"
#include "url_decode.h"

using namespace gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> want = ReferenceUrlDecode(text);
  std::string got;
  try {
    got = UrlDecode(text);
  } catch (const Failure& failure) {
    if (failure.number != kInvalidUrlData ||
        failure.description != "Invalid data passed to UrlDecode() function.") {
      ReportFinding("UrlDecode raised the wrong failure", text, "65001",
                    std::to_string(failure.number) + " " + failure.description);
    }
    if (want) ReportFinding("UrlDecode failed on a well-formed text", text, *want, "failure 65001");
    return 0;
  }
  if (!want) ReportFinding("UrlDecode accepted a malformed escape", text, "failure 65001", got);
  if (got != *want) ReportFinding("UrlDecode decoded differently", text, *want, got);
  return 0;
}
