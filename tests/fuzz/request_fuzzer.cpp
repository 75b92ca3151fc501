// The whole request in-process: Main over the fake platform, so LoadRequest,
// ReadFormData, RenderPage and the error path all run, with the output
// captured. The response, the body read and the decoded fields must be
// exactly those the model works out, and apart from the page's own tags and
// character references the response may hold no '<', '>', '"' or '&'
// (an HTML answer), and the Accept header must be read as the reference
// reads it.
//
// Input: one byte of settings, then environment entries ended by NUL bytes
// up to a doubled NUL, then standard input.
//   bit 0     output is a regular file (else a pipe)
//   bit 1     the file already holds bytes, which must survive
//   bits 2-4  the most one read hands over: unlimited, 1, 2, 3, 5, 16, 100, 4096
// The listing's bound of 32,767 entries is left to the unit and program
// tests: an environment that long costs a third of a second a run here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fake_platform.h"
#include "expected_response.h"
#include "finding.h"
#include "runtime.h"
#include "gateway_config.h"
#include "stray_markup.h"

using namespace gateway;

namespace {

const std::size_t kLargestReads[] = {SIZE_MAX, 1, 2, 3, 5, 16, 100, 4096};
const std::string kFileBefore = "an earlier response\r\n";

std::vector<std::string> SplitEntries(std::string_view part) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= part.size()) {
    std::size_t end = part.find('\0', start);
    if (end == std::string_view::npos) end = part.size();
    if (end > start) entries.emplace_back(part.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::string Around(std::string_view text, std::size_t at) {
  std::size_t from = at < 40 ? 0 : at - 40;
  return std::string(text.substr(from, 80));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const unsigned settings = size > 0 ? data[0] : 0;
  const std::string_view rest = size > 0 ? bytes.substr(1) : bytes;
  const std::size_t cut = rest.find(std::string_view("\0\0", 2));

  ModelRequest model;
  model.environment = SplitEntries(rest.substr(0, cut));
  if (cut != std::string_view::npos) model.input = std::string(rest.substr(cut + 2));
  model.outputIsFile = settings & 1;
  if (model.outputIsFile && (settings & 2)) model.fileBefore = kFileBefore;

  ResetGateway();
  fake.environment = model.environment;
  fake.input = model.input;
  fake.largestRead = kLargestReads[(settings >> 2) & 7];
  fake.outputSeekable = model.outputIsFile;
  fake.output = model.fileBefore;
  fake.outputPosition = model.fileBefore.size();
  const int status = RunMain();

  const ModelResponse want = ExpectResponse(model, kAdminAddress);
  const std::string_view response = std::string_view(fake.output).substr(model.fileBefore.size());
  // The JSON document holds quotes of its own; its bytes are compared whole below.
  const bool json = ReferencePrefersJson(request.httpAccept);
  if (json != PrefersJson(request.httpAccept)) {
    ReportFinding("Accept header read otherwise than the reference", bytes, json ? "JSON" : "HTML",
                  json ? "HTML" : "JSON");
  }
  std::size_t stray = json ? std::string_view::npos : FindStrayMarkup(response, kAdminAddress);
  if (stray != std::string_view::npos) {
    ReportFinding("request markup reached the output unescaped", bytes, "no stray markup",
                  "at offset " + std::to_string(stray) + ": " + Around(response, stray));
  }
  if (status != want.exitStatus) {
    ReportFinding("wrong exit status", bytes, std::to_string(want.exitStatus), std::to_string(status));
  }
  if (fake.output != want.output) {
    std::size_t at = 0;
    while (at < want.output.size() && at < fake.output.size() && want.output[at] == fake.output[at]) ++at;
    ReportFinding("wrong response (first difference at offset " + std::to_string(at) + ")", bytes,
                  Around(want.output, at), Around(fake.output, at));
  }
  if (request.body != want.body) ReportFinding("wrong body read", bytes, want.body, request.body);
  if (fake.inputOffset != want.inputTaken) {
    ReportFinding("took the wrong number of input bytes", bytes, std::to_string(want.inputTaken),
                  std::to_string(fake.inputOffset));
  }
  std::vector<ReferenceField> fields;
  for (const FormField& field : request.fields) fields.push_back({field.name, field.value});
  if (fields != want.fields) {
    ReportFinding("wrong fields", bytes, Listed(want.fields), Listed(fields));
  }
  if (status == 0 && fake.positionCalls != 0) {
    ReportFinding("a page that succeeded moved or cut the output", bytes, "0 calls",
                  std::to_string(fake.positionCalls) + " calls");
  }
  return 0;
}
