// SplitFields against its reference. The input is two texts split at its
// first NUL byte, split one after the other into one list as a body and a
// query string are: the same entries, and a failure at the same point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "finding.h"
#include "runtime.h"
#include "references.h"

using namespace gateway;

namespace {

std::string Outcome(const std::vector<ReferenceField>& fields, bool failed) {
  return Listed(fields) + (failed ? "then failure 65001" : "complete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  std::vector<std::string> texts = {input.substr(0, cut)};
  if (cut != std::string::npos) texts.push_back(input.substr(cut + 1));

  std::vector<ReferenceField> want(1);
  bool wantFailed = false;
  for (const std::string& text : texts) {
    if (!ReferenceSplitFields(text, want)) {
      wantFailed = true;
      break;
    }
  }

  request = CgiRequest{};
  request.fields.assign(1, FormField{});
  bool gotFailed = false;
  try {
    for (const std::string& text : texts) SplitFields(text);
  } catch (const Failure& failure) {
    if (failure.number != kInvalidUrlData) {
      ReportFinding("SplitFields raised the wrong failure", input, "65001",
                    std::to_string(failure.number) + " " + failure.description);
    }
    gotFailed = true;
  }
  std::vector<ReferenceField> got;
  for (const FormField& field : request.fields) got.push_back({field.name, field.value});

  if (got != want || gotFailed != wantFailed) {
    ReportFinding("SplitFields made different entries", input, Outcome(want, wantFailed),
                  Outcome(got, gotFailed));
  }
  return 0;
}
