#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "findings.h"

using findings::Finding;
using findings::FindProblems;
using findings::Level;

namespace {

// What nginx passes with fastcgi.conf included, for GET /cgi-bin/envpage?a=1.
const std::vector<std::string> kNginx = {
    "QUERY_STRING=a=1",
    "REQUEST_METHOD=GET",
    "CONTENT_TYPE=",
    "CONTENT_LENGTH=",
    "SCRIPT_FILENAME=/usr/lib/cgi-bin/envpage",
    "SCRIPT_NAME=/cgi-bin/envpage",
    "REQUEST_URI=/cgi-bin/envpage?a=1",
    "DOCUMENT_URI=/cgi-bin/envpage",
    "DOCUMENT_ROOT=/usr/lib",
    "SERVER_PROTOCOL=HTTP/1.1",
    "REQUEST_SCHEME=http",
    "GATEWAY_INTERFACE=CGI/1.1",
    "SERVER_SOFTWARE=nginx/1.22.1",
    "REMOTE_ADDR=127.0.0.1",
    "REMOTE_PORT=50312",
    "SERVER_ADDR=127.0.0.1",
    "SERVER_PORT=8080",
    "SERVER_NAME=localhost",
    "REDIRECT_STATUS=200",
    "HTTP_HOST=127.0.0.1:8080",
    "HTTP_USER_AGENT=curl/7.88.1",
    "HTTP_ACCEPT=application/json",
};

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The base with each name in drop removed, then each entry of set put in
// place of the first entry of its name, or appended where there is none.
std::vector<std::string> Edited(std::vector<std::string> entries, const std::vector<std::string>& drop,
                                const std::vector<std::string>& set) {
  for (const std::string& name : drop) std::erase_if(entries, [&](const std::string& e) { return NameOf(e) == name; });
  for (const std::string& entry : set) {
    bool replaced = false;
    for (std::string& existing : entries) {
      if (NameOf(existing) == NameOf(entry)) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(entry);
  }
  return entries;
}

// The base with entries appended as they are, repeats and all.
std::vector<std::string> Appended(std::vector<std::string> entries, const std::vector<std::string>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

std::vector<Finding> Find(const std::vector<std::string>& entries, std::uint64_t body, bool fastcgi,
                          std::vector<std::string_view>& views) {
  views.assign(entries.begin(), entries.end());
  return FindProblems(findings::Request{views, body, fastcgi});
}

std::vector<std::string> IdsOf(const std::vector<Finding>& found) {
  std::vector<std::string> ids;
  for (const Finding& f : found) ids.emplace_back(f.id);
  return ids;
}

struct Case {
  const char* label;
  std::vector<std::string> drop;
  std::vector<std::string> set;
  std::uint64_t body;
  bool fastcgi;
  std::vector<std::string> want;
};

const Case kCases[] = {
    // A well-set server has nothing to say.
    {"clean nginx", {}, {}, 0, true, {}},
    {"clean CGI without SCRIPT_FILENAME", {"SCRIPT_FILENAME"}, {}, 0, false, {}},
    {"body with its length", {}, {"CONTENT_LENGTH=5", "REQUEST_METHOD=POST"}, 5, true, {}},
    {"empty query, no '?'", {}, {"QUERY_STRING=", "REQUEST_URI=/cgi-bin/envpage"}, 0, true, {}},
    {"empty query after '?'", {}, {"QUERY_STRING=", "REQUEST_URI=/cgi-bin/envpage?"}, 0, true, {}},
    // The variables a server must set.
    {"no QUERY_STRING", {"QUERY_STRING"}, {}, 0, true, {"query-string-missing"}},
    {"no GATEWAY_INTERFACE", {"GATEWAY_INTERFACE"}, {}, 0, true, {"gateway-interface-missing"}},
    {"no REQUEST_METHOD", {"REQUEST_METHOD"}, {}, 0, true, {"request-method-missing"}},
    {"no SCRIPT_NAME", {"SCRIPT_NAME"}, {}, 0, true, {"script-name-missing"}},
    {"no SERVER_NAME", {"SERVER_NAME"}, {}, 0, true, {"server-name-missing"}},
    {"no SERVER_PORT", {"SERVER_PORT"}, {}, 0, true, {"server-port-missing"}},
    {"no SERVER_PROTOCOL", {"SERVER_PROTOCOL"}, {}, 0, true, {"server-protocol-missing"}},
    {"no SERVER_SOFTWARE", {"SERVER_SOFTWARE"}, {}, 0, true, {"server-software-missing"}},
    {"no REMOTE_ADDR", {"REMOTE_ADDR"}, {}, 0, true, {"remote-addr-missing"}},
    {"several missing, in the table's order", {"REMOTE_ADDR", "QUERY_STRING", "SERVER_NAME"}, {}, 0, true,
     {"query-string-missing", "server-name-missing", "remote-addr-missing"}},
    {"body, empty CONTENT_LENGTH", {}, {"REQUEST_METHOD=POST"}, 1, true, {"content-length-missing"}},
    {"body, no CONTENT_LENGTH", {"CONTENT_LENGTH"}, {}, 7, true, {"content-length-missing"}},
    {"no body, no CONTENT_LENGTH", {"CONTENT_LENGTH"}, {}, 0, true, {}},
    // Malformed values.
    {"CGI/1.0", {}, {"GATEWAY_INTERFACE=CGI/1.0"}, 0, true, {"gateway-interface-not-cgi-1-1"}},
    {"cgi/1.1 in lower case", {}, {"GATEWAY_INTERFACE=cgi/1.1"}, 0, true, {"gateway-interface-not-cgi-1-1"}},
    {"GATEWAY_INTERFACE empty", {}, {"GATEWAY_INTERFACE="}, 0, true, {"gateway-interface-not-cgi-1-1"}},
    {"port 0", {}, {"SERVER_PORT=0"}, 0, true, {"server-port-malformed"}},
    {"port 65536", {}, {"SERVER_PORT=65536"}, 0, true, {"server-port-malformed"}},
    {"port with a blank", {}, {"SERVER_PORT=8080 "}, 0, true, {"server-port-malformed"}},
    {"port signed", {}, {"SERVER_PORT=+8080"}, 0, true, {"server-port-malformed"}},
    {"port empty", {}, {"SERVER_PORT="}, 0, true, {"server-port-malformed"}},
    {"port of many digits", {}, {"SERVER_PORT=99999999999999999999999"}, 0, true, {"server-port-malformed"}},
    {"port 65535", {}, {"SERVER_PORT=65535", "HTTP_HOST=h:65535"}, 0, true, {}},
    {"port with leading zeros", {}, {"SERVER_PORT=08080"}, 0, true, {}},
    {"HTTP/2.0", {}, {"SERVER_PROTOCOL=HTTP/2.0"}, 0, true, {}},
    {"INCLUDED", {}, {"SERVER_PROTOCOL=INCLUDED"}, 0, true, {}},
    {"HTTP/2 without minor", {}, {"SERVER_PROTOCOL=HTTP/2"}, 0, true, {"server-protocol-malformed"}},
    {"http/1.1 in lower case", {}, {"SERVER_PROTOCOL=http/1.1"}, 0, true, {"server-protocol-malformed"}},
    {"HTTP/1. cut", {}, {"SERVER_PROTOCOL=HTTP/1."}, 0, true, {"server-protocol-malformed"}},
    {"HTTP/.1", {}, {"SERVER_PROTOCOL=HTTP/.1"}, 0, true, {"server-protocol-malformed"}},
    // FastCGI's file.
    {"FastCGI without SCRIPT_FILENAME", {"SCRIPT_FILENAME"}, {}, 0, true, {"script-filename-missing"}},
    {"FastCGI, SCRIPT_FILENAME empty", {}, {"SCRIPT_FILENAME="}, 0, true, {"script-filename-missing"}},
    // The path after the program.
    {"path lost, PATH_INFO unset", {}, {"REQUEST_URI=/cgi-bin/envpage/extra?a=1"}, 0, true, {"path-info-lost"}},
    {"path lost, PATH_INFO empty", {}, {"REQUEST_URI=/cgi-bin/envpage/extra?a=1", "PATH_INFO="}, 0, true,
     {"path-info-lost"}},
    {"path kept", {}, {"REQUEST_URI=/cgi-bin/envpage/extra?a=1", "PATH_INFO=/extra"}, 0, true, {}},
    {"path kept, escapes decoded", {}, {"REQUEST_URI=/cgi-bin/env%70age/x%20y%2fz?a=1", "PATH_INFO=/x y/z"}, 0, true, {}},
    {"path lost after an escaped slash", {}, {"REQUEST_URI=/cgi-bin/envpage%2Fextra?a=1"}, 0, true, {"path-info-lost"}},
    {"malformed escape stands for itself", {}, {"REQUEST_URI=/cgi-bin/envpage/100%?a=1", "PATH_INFO=/100%"}, 0, true, {}},
    {"'+' is no blank in a path", {}, {"REQUEST_URI=/cgi-bin/envpage/a+b?a=1", "PATH_INFO=/a b"}, 0, true,
     {"path-rewritten"}},
    {"name goes on without a slash", {}, {"REQUEST_URI=/cgi-bin/envpagex?a=1"}, 0, true, {"path-rewritten"}},
    {"rewritten path", {}, {"REQUEST_URI=/pretty/url?a=1"}, 0, true, {"path-rewritten"}},
    {"PATH_INFO not the URL's", {}, {"REQUEST_URI=/cgi-bin/envpage/extra?a=1", "PATH_INFO=/other"}, 0, true,
     {"path-rewritten"}},
    {"rewritten query", {}, {"QUERY_STRING=b=2"}, 0, true, {"query-rewritten"}},
    {"query dropped", {}, {"QUERY_STRING="}, 0, true, {"query-rewritten"}},
    {"no REQUEST_URI: nothing to compare", {"REQUEST_URI"}, {"QUERY_STRING=b=2"}, 0, true, {}},
    {"asterisk-form REQUEST_URI", {}, {"REQUEST_URI=*", "QUERY_STRING="}, 0, true, {}},
    // Line breaks in the path.
    {"%0A in the path", {}, {"REQUEST_URI=/cgi-bin/envpage/a%0Ab.php?a=1", "PATH_INFO="}, 0, true,
     {"path-info-lost", "line-break-in-path"}},
    {"%0d in lower case", {}, {"REQUEST_URI=/cgi-bin/envpage/a%0db?a=1", "PATH_INFO=/a\rb"}, 0, true,
     {"line-break-in-path"}},
    {"raw LF in PATH_INFO", {}, {"PATH_INFO=/\n", "REQUEST_URI=/cgi-bin/envpage/%0a?a=1"}, 0, true,
     {"line-break-in-path"}},
    {"line break in SCRIPT_NAME alone", {}, {"SCRIPT_NAME=/cgi-bin/%0Aenvpage"}, 0, true,
     {"path-rewritten", "line-break-in-path"}},
    {"%0A in the query alone", {}, {"REQUEST_URI=/cgi-bin/envpage?a=%0A", "QUERY_STRING=a=%0A"}, 0, true, {}},
    {"%0B is no line break", {}, {"REQUEST_URI=/cgi-bin/envpage/%0B?a=1", "PATH_INFO=/\x0b"}, 0, true, {}},
    // httpoxy.
    {"HTTP_PROXY set", {}, {"HTTP_PROXY=http://evil.example:8080"}, 0, true, {"httpoxy"}},
    {"HTTP_PROXY emptied", {}, {"HTTP_PROXY="}, 0, true, {}},
    // HTTPS.
    {"forwarded https, HTTPS unset", {}, {"HTTP_X_FORWARDED_PROTO=https"}, 0, true, {"https-not-set-behind-proxy"}},
    {"forwarded HTTPS, HTTPS off", {}, {"HTTP_X_FORWARDED_PROTO=HTTPS", "HTTPS=Off"}, 0, true,
     {"https-not-set-behind-proxy"}},
    {"forwarded https first of a list", {}, {"HTTP_X_FORWARDED_PROTO= https ,http", "HTTPS="}, 0, true,
     {"https-not-set-behind-proxy"}},
    {"forwarded https second of a list", {}, {"HTTP_X_FORWARDED_PROTO=http, https"}, 0, true, {}},
    {"forwarded https, HTTPS on", {}, {"HTTP_X_FORWARDED_PROTO=https", "HTTPS=on"}, 0, true, {}},
    {"forwarded http", {}, {"HTTP_X_FORWARDED_PROTO=http"}, 0, true, {}},
    {"Forwarded proto=https", {}, {"HTTP_FORWARDED=for=192.0.2.60;proto=https;by=203.0.113.43"}, 0, true,
     {"https-not-set-behind-proxy", "client-address-not-restored"}},
    {"Forwarded quoted PROTO", {}, {"HTTP_FORWARDED=PROTO=\"https\"", "REMOTE_ADDR=198.51.100.1"}, 0, true,
     {"https-not-set-behind-proxy"}},
    {"Forwarded proto=http", {}, {"HTTP_FORWARDED=proto=http", "REMOTE_ADDR=198.51.100.1"}, 0, true, {}},
    {"HTTPS on, scheme http", {}, {"HTTPS=on"}, 0, true, {"https-on-plain-http"}},
    {"HTTPS on, port 80", {}, {"HTTPS=1", "REQUEST_SCHEME=https", "SERVER_PORT=80", "HTTP_HOST=h:80"}, 0, true,
     {"https-on-plain-http"}},
    {"HTTPS on over https", {}, {"HTTPS=on", "REQUEST_SCHEME=https", "SERVER_PORT=443", "HTTP_HOST=h"}, 0, true, {}},
    // The client's address.
    {"forwarded for, loopback", {}, {"HTTP_X_FORWARDED_FOR=203.0.113.9"}, 0, true, {"client-address-not-restored"}},
    {"forwarded for, 10/8", {}, {"HTTP_X_FORWARDED_FOR=203.0.113.9", "REMOTE_ADDR=10.1.2.3"}, 0, true,
     {"client-address-not-restored"}},
    {"172.16/12", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=172.31.255.1"}, 0, true, {"client-address-not-restored"}},
    {"172.32 is public", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=172.32.0.1"}, 0, true, {}},
    {"192.168/16", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=192.168.0.7"}, 0, true, {"client-address-not-restored"}},
    {"169.254/16", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=169.254.9.9"}, 0, true, {"client-address-not-restored"}},
    {"::1", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=::1"}, 0, true, {"client-address-not-restored"}},
    {"fd00::/8", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=FD12:3456::1"}, 0, true, {"client-address-not-restored"}},
    {"fe80::/10", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=fe80::1%eth0"}, 0, true, {"client-address-not-restored"}},
    {"mapped IPv4", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=::ffff:10.0.0.1"}, 0, true,
     {"client-address-not-restored"}},
    {"public IPv6", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=2001:db8::1"}, 0, true, {}},
    {"public IPv4", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=203.0.113.5"}, 0, true, {}},
    {"not an address", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=127.0.0.1.5"}, 0, true, {}},
    {"octet past 255", {}, {"HTTP_X_FORWARDED_FOR=x", "REMOTE_ADDR=10.0.0.256"}, 0, true, {}},
    {"forwarded for empty", {}, {"HTTP_X_FORWARDED_FOR="}, 0, true, {}},
    // Host against SERVER_PORT.
    {"Host without port means 80", {}, {"HTTP_HOST=localhost"}, 0, true, {"host-port-mismatch"}},
    {"Host without port, HTTPS on, means 443", {}, {"HTTP_HOST=h", "HTTPS=on", "REQUEST_SCHEME=https", "SERVER_PORT=80"},
     0, true, {"https-on-plain-http", "host-port-mismatch"}},
    {"Host empty port means 80", {}, {"HTTP_HOST=localhost:"}, 0, true, {"host-port-mismatch"}},
    {"Host other port", {}, {"HTTP_HOST=localhost:9090"}, 0, true, {"host-port-mismatch"}},
    {"IPv6 Host, same port", {}, {"HTTP_HOST=[::1]:8080"}, 0, true, {}},
    {"IPv6 Host, other port", {}, {"HTTP_HOST=[::1]:9090"}, 0, true, {"host-port-mismatch"}},
    {"IPv6 Host without port", {}, {"HTTP_HOST=[::1]"}, 0, true, {"host-port-mismatch"}},
    {"IPv6 Host unbracketed", {}, {"HTTP_HOST=::1"}, 0, true, {}},
    {"IPv6 Host unclosed", {}, {"HTTP_HOST=[::1:8080"}, 0, true, {}},
    {"Host port not a number", {}, {"HTTP_HOST=h:80x"}, 0, true, {}},
    {"Host empty", {}, {"HTTP_HOST="}, 0, true, {}},
    // Credentials.
    {"Authorization passed", {}, {"HTTP_AUTHORIZATION=Basic dXNlcjpwYXNz"}, 0, true, {"authorization-passed"}},
    // The entries' names come first, in entry order; repeats after them.
    {"entry without '='", {}, {"LONELY"}, 0, true, {"entry-without-equals"}},
    {"empty entry", {}, {""}, 0, true, {"entry-without-equals"}},
    {"empty name", {}, {"=value"}, 0, true, {"name-empty"}},
    {"name with a hyphen", {}, {"HTTP_X-REAL-IP=1"}, 0, true, {"name-not-portable"}},
    {"lower-case name is portable", {}, {"lower_case9=1"}, 0, true, {}},
    {"name with a high byte", {}, {"N\xc3\xa9=1", "=", "X"}, 0, true,
     {"name-not-portable", "name-empty", "entry-without-equals"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class FindingsCases : public testing::TestWithParam<Case> {};

TEST_P(FindingsCases, FindsWhatIsWrongInOrder) {
  const Case& c = GetParam();
  std::vector<std::string_view> views;
  const auto found = Find(Edited(kNginx, c.drop, c.set), c.body, c.fastcgi, views);
  EXPECT_EQ(IdsOf(found), c.want) << c.label;
  for (const Finding& f : found) {
    EXPECT_FALSE(f.text.empty()) << f.id;
    EXPECT_FALSE(f.remedy.empty()) << f.id;
    EXPECT_FALSE(f.source.empty()) << f.id;
    EXPECT_FALSE(f.variables.empty()) << f.id;
  }
}

INSTANTIATE_TEST_SUITE_P(Findings, FindingsCases, testing::ValuesIn(kCases));

struct SeenWant {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const SeenWant&) const = default;
};

std::vector<SeenWant> VariablesOf(const Finding& f) {
  std::vector<SeenWant> out;
  for (const auto& seen : f.variables) {
    out.push_back({std::string(seen.name), seen.value ? std::optional<std::string>(std::string(*seen.value)) : std::nullopt});
  }
  return out;
}

struct VariablesCase {
  const char* label;
  std::vector<std::string> entries;
  std::uint64_t body;
  std::string id;
  std::vector<SeenWant> want;
};

const VariablesCase kVariableCases[] = {
    {"lost path: the URI and SCRIPT_NAME as seen, PATH_INFO unset",
     Edited(kNginx, {}, {"REQUEST_URI=/cgi-bin/envpage/x?a=1"}), 0, "path-info-lost",
     {{"REQUEST_URI", "/cgi-bin/envpage/x?a=1"}, {"SCRIPT_NAME", "/cgi-bin/envpage"}, {"PATH_INFO", std::nullopt}}},
    {"line break: only the variables that hold one",
     Edited(kNginx, {}, {"REQUEST_URI=/cgi-bin/envpage/%0a?a=1", "PATH_INFO=/\n"}), 0, "line-break-in-path",
     {{"REQUEST_URI", "/cgi-bin/envpage/%0a?a=1"}, {"PATH_INFO", "/\n"}}},
    {"a repeated name: its first entry and its second; the first is the one read",
     Appended(kNginx, {"HTTP_PROXY=", "X=1", "HTTP_PROXY=http://evil", "HTTP_PROXY=http://again"}), 0, "name-repeated",
     {{"HTTP_PROXY", ""}, {"HTTP_PROXY", "http://evil"}}},
    {"a repeat of an entry without '=' shows it unset",
     Appended(kNginx, {"HTTPS", "HTTPS=on"}), 0, "name-repeated", {{"HTTPS", std::nullopt}, {"HTTPS", "on"}}},
    {"an entry without '=' is no value: the later HTTPS=on is the one read",
     Appended(kNginx, {"HTTPS", "HTTPS=on"}), 0, "https-on-plain-http",
     {{"HTTPS", "on"}, {"REQUEST_SCHEME", "http"}, {"SERVER_PORT", "8080"}}},
    {"client address: the forwarding headers, unset among them",
     Edited(kNginx, {}, {"HTTP_X_FORWARDED_FOR=203.0.113.9, 10.0.0.2"}), 0, "client-address-not-restored",
     {{"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_X_FORWARDED_FOR", "203.0.113.9, 10.0.0.2"}, {"HTTP_FORWARDED", std::nullopt}}},
    {"missing CONTENT_LENGTH shows it unset", Edited(kNginx, {"CONTENT_LENGTH"}, {}), 3, "content-length-missing",
     {{"CONTENT_LENGTH", std::nullopt}}},
    {"an empty name", Edited(kNginx, {}, {"==x"}), 0, "name-empty", {{"", "=x"}}},
};

void PrintTo(const VariablesCase& c, std::ostream* os) { *os << c.label; }

class FindingsVariables : public testing::TestWithParam<VariablesCase> {};

TEST_P(FindingsVariables, ListsTheVariablesAsSeen) {
  const VariablesCase& c = GetParam();
  std::vector<std::string_view> views;
  const auto found = Find(c.entries, c.body, true, views);
  std::vector<const Finding*> matching;
  for (const Finding& f : found) {
    if (f.id == c.id) matching.push_back(&f);
  }
  ASSERT_EQ(matching.size(), 1u) << c.label;
  EXPECT_EQ(VariablesOf(*matching[0]), c.want) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Findings, FindingsVariables, testing::ValuesIn(kVariableCases));

// The answering server's own directive, or none for a server not known.
TEST(FindingsDirectives, ComeFromTheAnsweringServer) {
  struct DirectiveCase {
    std::string software;
    std::string id;
    std::vector<std::string> set;
    std::vector<std::string> drop;
    std::string want;
  };
  const DirectiveCase cases[] = {
      {"nginx/1.22.1", "httpoxy", {"HTTP_PROXY=x"}, {}, "fastcgi_param HTTP_PROXY \"\"; (proxy_set_header Proxy \"\"; where proxied)"},
      {"Apache/2.4.57 (Debian)", "httpoxy", {"HTTP_PROXY=x"}, {}, "RequestHeader unset Proxy early"},
      {"Unknown/1.0", "httpoxy", {"HTTP_PROXY=x"}, {}, ""},
      {"nginxish/1.0", "httpoxy", {"HTTP_PROXY=x"}, {}, ""},
      {"nginx", "httpoxy", {"HTTP_PROXY=x"}, {}, "fastcgi_param HTTP_PROXY \"\"; (proxy_set_header Proxy \"\"; where proxied)"},
      {"nginx/1.22.1", "path-info-lost", {"REQUEST_URI=/cgi-bin/envpage/x?a=1"}, {},
       "fastcgi_split_path_info ^(.+?)(/.*)$; set $path_info $fastcgi_path_info; fastcgi_param PATH_INFO $path_info;"},
      {"Apache/2.4.57", "path-info-lost", {"REQUEST_URI=/cgi-bin/envpage/x?a=1"}, {}, "AcceptPathInfo On"},
      {"Unknown/1.0", "path-info-lost", {"REQUEST_URI=/cgi-bin/envpage/x?a=1"}, {}, ""},
      {"nginx/1.22.1", "script-filename-missing", {}, {"SCRIPT_FILENAME"},
       "include fastcgi.conf; (or fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;)"},
      {"Apache/2.4.57", "script-filename-missing", {}, {"SCRIPT_FILENAME"}, ""},
      {"Apache/2.4.57", "https-not-set-behind-proxy", {"HTTP_X_FORWARDED_PROTO=https"}, {},
       "SetEnvIf X-Forwarded-Proto https HTTPS=on"},
      {"lighttpd/1.4.69", "client-address-not-restored", {"HTTP_X_FORWARDED_FOR=1.2.3.4"}, {},
       "extforward.forwarder = ( \"<proxy address>\" => \"trust\" ) (mod_extforward)"},
      {"HAProxy", "httpoxy", {"HTTP_PROXY=x"}, {}, "http-request del-header Proxy"},
  };
  for (const DirectiveCase& c : cases) {
    std::vector<std::string> set = c.set;
    set.push_back("SERVER_SOFTWARE=" + c.software);
    std::vector<std::string_view> views;
    const auto found = Find(Edited(kNginx, c.drop, set), 0, true, views);
    bool seen = false;
    for (const Finding& f : found) {
      if (f.id != c.id) continue;
      seen = true;
      EXPECT_EQ(f.directive, c.want) << c.software << " " << c.id;
    }
    EXPECT_TRUE(seen) << c.software << " " << c.id;
  }
}

TEST(FindingsLevels, AreNamedAndFitTheRule) {
  EXPECT_EQ(findings::NameLevel(Level::kError), "error");
  EXPECT_EQ(findings::NameLevel(Level::kWarning), "warning");
  EXPECT_EQ(findings::NameLevel(Level::kNote), "note");
  std::vector<std::string_view> views;
  const auto found = Find(Edited(kNginx, {"REQUEST_METHOD", "GATEWAY_INTERFACE"},
                                 {"HTTP_PROXY=x", "HTTP_AUTHORIZATION=Basic x"}),
                          0, true, views);
  ASSERT_EQ(IdsOf(found), (std::vector<std::string>{"gateway-interface-missing", "request-method-missing", "httpoxy",
                                                     "authorization-passed"}));
  EXPECT_EQ(found[0].level, Level::kWarning);
  EXPECT_EQ(found[1].level, Level::kError);
  EXPECT_EQ(found[2].level, Level::kError);
  EXPECT_EQ(found[3].level, Level::kNote);
}

// Past the pairwise limit the repeats are found by sorting: the same
// findings, in the order of the second entries.
TEST(FindingsRepeats, LargeEnvironmentsInEntryOrder) {
  for (std::size_t extra : {10u, 100u, 5000u}) {
    std::vector<std::string> entries = kNginx;
    for (std::size_t i = 0; i < extra; ++i) entries.push_back("X_" + std::to_string(i) + "=" + std::to_string(i));
    entries.push_back("X_7=again");
    entries.push_back("REMOTE_ADDR=10.0.0.1");
    entries.push_back("X_7=thrice");
    entries.push_back("X_3=again");
    std::vector<std::string_view> views;
    const auto found = Find(entries, 0, true, views);
    ASSERT_EQ(IdsOf(found), (std::vector<std::string>{"name-repeated", "name-repeated", "name-repeated"})) << extra;
    EXPECT_EQ(VariablesOf(found[0]), (std::vector<SeenWant>{{"X_7", "7"}, {"X_7", "again"}})) << extra;
    EXPECT_EQ(VariablesOf(found[1]), (std::vector<SeenWant>{{"REMOTE_ADDR", "127.0.0.1"}, {"REMOTE_ADDR", "10.0.0.1"}}))
        << extra;
    EXPECT_EQ(VariablesOf(found[2]), (std::vector<SeenWant>{{"X_3", "3"}, {"X_3", "again"}})) << extra;
  }
}

// A value is only viewed: the finding's view is the entry's own bytes.
TEST(FindingsValues, AreViewsIntoTheEntries) {
  std::vector<std::string> entries = Edited(kNginx, {}, {"HTTP_PROXY=" + std::string(1 << 20, 'p')});
  std::vector<std::string_view> views;
  const auto found = Find(entries, 0, true, views);
  ASSERT_EQ(IdsOf(found), std::vector<std::string>{"httpoxy"});
  const std::string& entry = entries.back();
  ASSERT_TRUE(found[0].variables[0].value.has_value());
  EXPECT_EQ(found[0].variables[0].value->data(), entry.data() + 11);
  EXPECT_EQ(found[0].variables[0].value->size(), std::size_t{1} << 20);
}

TEST(FindingsEdges, EmptyEnvironmentMissesEveryRequiredVariable) {
  std::vector<std::string_view> views;
  const auto found = Find({}, 1, true, views);
  EXPECT_EQ(IdsOf(found),
            (std::vector<std::string>{"query-string-missing", "gateway-interface-missing", "request-method-missing",
                                      "script-name-missing", "server-name-missing", "server-port-missing",
                                      "server-protocol-missing", "server-software-missing", "remote-addr-missing",
                                      "content-length-missing", "script-filename-missing"}));
}

}  // namespace
