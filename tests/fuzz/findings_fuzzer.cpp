// The findings rules against their plain reference. The first byte picks
// the request's shape: bit 0 FastCGI, bits 1 and 2 the body's length, bit 3
// a well-set nginx environment before the entries, bit 4 NUL rather than LF
// between entries (so a value may hold a line break). The rest are the
// entries, split at that byte. Ids, levels, variables and their order must
// agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expected_findings.h"
#include "finding.h"
#include "findings.h"

namespace {

const char* const kWellSet[] = {
    "QUERY_STRING=a=1",         "REQUEST_METHOD=GET",        "CONTENT_LENGTH=",
    "SCRIPT_FILENAME=/srv/envpage", "SCRIPT_NAME=/cgi-bin/envpage", "REQUEST_URI=/cgi-bin/envpage?a=1",
    "SERVER_PROTOCOL=HTTP/1.1", "REQUEST_SCHEME=http",       "GATEWAY_INTERFACE=CGI/1.1",
    "SERVER_SOFTWARE=nginx/1.22.1", "REMOTE_ADDR=127.0.0.1",  "SERVER_PORT=8080",
    "SERVER_NAME=localhost",    "HTTP_HOST=localhost:8080"};

std::string Described(const std::vector<ExpectedFinding>& found) {
  std::string out;
  for (const ExpectedFinding& f : found) {
    out += f.id + "/" + std::string(findings::NameLevel(f.level)) + "[";
    for (const ExpectedSeen& seen : f.variables) {
      out += seen.name + (seen.value ? "=" + *seen.value : " unset") + ";";
    }
    out += "] ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const unsigned flags = data[0];
  const bool fastcgi = flags & 1;
  static constexpr std::uint64_t kBodies[] = {0, 1, 4096, std::uint64_t{1} << 40};
  const std::uint64_t body = kBodies[(flags >> 1) & 3];
  const char separator = (flags & 16) ? '\0' : '\n';

  std::vector<std::string> entries;
  if (flags & 8) entries.assign(std::begin(kWellSet), std::end(kWellSet));
  std::size_t start = 1;
  while (start <= size) {
    const std::size_t end = input.find(separator, start);
    entries.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (size == 1) entries.pop_back();  // no bytes past the flags: no entries of its own

  const std::vector<std::string_view> views(entries.begin(), entries.end());
  const std::vector<findings::Finding> got = findings::FindProblems(findings::Request{views, body, fastcgi});
  std::vector<ExpectedFinding> gotPlain;
  for (const findings::Finding& f : got) {
    ExpectedFinding plain{std::string(f.id), f.level, {}};
    for (const findings::Seen& seen : f.variables) {
      plain.variables.push_back({std::string(seen.name),
                                 seen.value ? std::optional<std::string>(std::string(*seen.value)) : std::nullopt});
    }
    gotPlain.push_back(std::move(plain));
  }
  const std::vector<ExpectedFinding> want = ExpectedFindings(entries, body, fastcgi);
  if (gotPlain != want) ReportFinding("the findings differ from the reference", input, Described(want), Described(gotPlain));
  return 0;
}
