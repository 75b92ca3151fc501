// The rules. One pass over the entries checks each name and picks out the
// few variables the rules read; each rule then looks at those alone, so the
// cost is that pass plus a fixed amount, whatever the values hold.
#include "findings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(WORD_SCAN_PLAIN)
#include <emmintrin.h>
#endif

namespace findings {
namespace {

using Value = std::optional<std::string_view>;

// The variables the rules read.
enum Var : int {
  kQueryString,
  kGatewayInterface,
  kRequestMethod,
  kScriptName,
  kServerName,
  kServerPort,
  kServerProtocol,
  kServerSoftware,
  kRemoteAddr,
  kContentLength,
  kScriptFilename,
  kRequestUri,
  kPathInfo,
  kHttpProxy,
  kHttps,
  kForwardedProto,
  kForwarded,
  kRequestScheme,
  kForwardedFor,
  kHttpHost,
  kAuthorization,
  kVarCount
};

constexpr std::array<std::string_view, kVarCount> kVarNames = {
    "QUERY_STRING",   "GATEWAY_INTERFACE", "REQUEST_METHOD",       "SCRIPT_NAME",       "SERVER_NAME",
    "SERVER_PORT",    "SERVER_PROTOCOL",   "SERVER_SOFTWARE",      "REMOTE_ADDR",       "CONTENT_LENGTH",
    "SCRIPT_FILENAME", "REQUEST_URI",      "PATH_INFO",            "HTTP_PROXY",        "HTTPS",
    "HTTP_X_FORWARDED_PROTO", "HTTP_FORWARDED", "REQUEST_SCHEME",  "HTTP_X_FORWARDED_FOR", "HTTP_HOST",
    "HTTP_AUTHORIZATION"};

// A name as words: its first eight bytes (zero-padded when shorter), its
// last eight (zero when shorter than eight) and, past sixteen, bytes 8 to
// 16. Up to 24 bytes these words and the length are the name, so names
// compare as a few integers rather than through memcmp.
constexpr std::uint64_t Word(const char* p, std::size_t count) {
  std::uint64_t word = 0;
  if (!std::is_constant_evaluated() && count == 8 && std::endian::native == std::endian::little) {
    std::memcpy(&word, p, 8);
    return word;
  }
  for (std::size_t k = 0; k < count; ++k) word |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return word;
}

struct NameWords {
  std::uint64_t first;
  std::uint64_t last;
};

constexpr NameWords WordsOf(std::string_view name) {
  const std::size_t n = name.size();
  if (n < 8) return {Word(name.data(), n), 0};
  return {Word(name.data(), 8), Word(name.data() + n - 8, 8)};
}

// One integer per name for the hash tables below; equal names give equal keys.
constexpr std::uint64_t KeyOf(NameWords words, std::size_t n) { return words.first + words.last * 3 + n; }

// The rules' variables by a perfect hash of the key: the multiplier was
// searched for so that the 21 names take 21 distinct slots of 64, and the
// static_assert below keeps it so. A name is then one slot away from the
// one variable it could be, checked by comparing words.
constexpr std::uint64_t kVarMultiplier = 0xa006f14833f06f13;
constexpr int kVarSlotBits = 6;

constexpr std::size_t VarSlot(std::uint64_t key) {
  return static_cast<std::size_t>((key * kVarMultiplier) >> (64 - kVarSlotBits));
}

struct VarSlots {
  std::array<std::int8_t, std::size_t{1} << kVarSlotBits> var{};  // -1: no variable
  std::array<NameWords, kVarCount> words{};
  std::array<std::uint64_t, kVarCount> middle{};
  bool distinct = true;
};

constexpr VarSlots kVarSlots = [] {
  VarSlots slots;
  for (auto& v : slots.var) v = -1;
  for (int v = 0; v < kVarCount; ++v) {
    const std::string_view name = kVarNames[v];
    slots.words[v] = WordsOf(name);
    slots.middle[v] = name.size() > 16 ? Word(name.data() + 8, 8) : 0;
    const std::size_t slot = VarSlot(KeyOf(slots.words[v], name.size()));
    if (slots.var[slot] >= 0) slots.distinct = false;
    slots.var[slot] = static_cast<std::int8_t>(v);
  }
  return slots;
}();
static_assert(kVarSlots.distinct, "two variables share a slot: search for another multiplier");

// The servers with directives of their own; kOther has none.
enum Server : int { kNginx, kApache, kLighttpd, kCaddy, kHaproxy, kH2o, kIis, kServerCount, kOther = kServerCount };
using Directives = std::array<std::string_view, kServerCount>;

struct Facts {
  std::array<Value, kVarCount> values{};
  Server server = kOther;
};

struct Rule {
  std::string_view id;
  Level level;
  std::string_view text;
  std::string_view remedy;
  std::string_view source;
  Directives directives{};
};

void Add(std::vector<Finding>& out, const Rule& rule, Server server, std::initializer_list<Seen> variables) {
  if (out.capacity() == 0) out.reserve(8);
  out.push_back(Finding{rule.id, rule.level, std::vector<Seen>(variables), rule.text, rule.remedy,
                        server == kOther ? std::string_view() : rule.directives[server], rule.source});
}

Seen SeenOf(const Facts& facts, Var var) { return Seen{kVarNames[var], facts.values[var]}; }

constexpr bool IsNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool StartsWithFolded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualsFolded(text.substr(0, lower.size()), lower);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of a port: decimal digits alone, 1 to 65535.
std::optional<std::uint32_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;  // also keeps a long run of digits from overflowing
  }
  if (port == 0) return std::nullopt;
  return port;
}

Server ServerOf(Value software) {
  if (!software) return kOther;
  static constexpr std::array<std::pair<std::string_view, Server>, kServerCount> kPrefixes = {{
      {"nginx", kNginx}, {"Apache", kApache}, {"lighttpd", kLighttpd}, {"Caddy", kCaddy},
      {"HAProxy", kHaproxy}, {"h2o", kH2o}, {"Microsoft-IIS", kIis}}};
  for (const auto& [prefix, server] : kPrefixes) {
    if (software->starts_with(prefix)) {
      // The product's name, then its version or a comment: "nginxfoo" is another product.
      if (software->size() == prefix.size()) return server;
      const char next = (*software)[prefix.size()];
      if (next == '/' || next == ' ') return server;
    }
  }
  return kOther;
}

// ---- The entries' names ------------------------------------------------

constexpr Rule kEntryWithoutEquals{
    "entry-without-equals", Level::kWarning,
    "An entry has no '=', so it names no variable a program can read.",
    "Find what adds the entry (a server module or a wrapper script) and have it pass NAME=value.",
    "POSIX environ; RFC 3875 4.1"};
constexpr Rule kNameEmpty{
    "name-empty", Level::kWarning,
    "An entry has an empty name, which no program can look up.",
    "Find the configuration line that passes a variable without a name and give it one.",
    "RFC 3875 4.1"};
constexpr Rule kNameNotPortable{
    "name-not-portable", Level::kWarning,
    "A name holds bytes other than letters, digits and '_', which shells and many libraries drop or mangle.",
    "Pass the header or variable under a name of letters, digits and '_' alone.",
    "RFC 3875 4.1.18; POSIX 8.1"};
constexpr Rule kNameRepeated{
    "name-repeated", Level::kWarning,
    "A name is given twice, and which value a program reads depends on the program.",
    "Set the variable once: a parameter set in the configuration and also passed as a header, or set at two levels, repeats.",
    "RFC 3875 4.1"};

// Per entry: its name, whether it has an '=', whether its bytes are all
// letters, digits and '_', and the name's words and key.
struct Name {
  std::string_view name;
  bool hasEquals;
  bool portable;
  NameWords words;
  std::uint64_t key;
};

constexpr std::array<std::uint8_t, 256> kNotNameByte = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsNameByte(static_cast<unsigned char>(c)) ? 0 : 1;
  return table;
}();

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(WORD_SCAN_PLAIN)
// Bit k set when byte k of v is no letter, digit or '_'. Each range is
// moved to start at -128, so one signed compare tells whether a byte is in
// it; bytes past ASCII fall outside every range.
std::uint32_t NotNameBits16(__m128i v) {
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // A-Z onto a-z
  const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                        _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                       _mm_set1_epi8(static_cast<char>(-128 + 10)));
  const __m128i name = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  return ~static_cast<std::uint32_t>(_mm_movemask_epi8(name)) & 0xffffu;
}
#endif

// Where the entry's first byte that is no name byte is, or its size. That
// byte is most often the '=' that ends a portable name, so one scan both
// finds the name and checks it. Loads stay inside the entry: the last one
// overlaps bytes already found clean.
std::size_t FirstNotNameByte(std::string_view entry) {
  const char* p = entry.data();
  const std::size_t n = entry.size();
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(WORD_SCAN_PLAIN)
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const std::uint32_t bits = NotNameBits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits));
    }
    if (i == n) return n;
    const std::uint32_t bits = NotNameBits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return bits != 0 ? n - 16 + static_cast<std::size_t>(std::countr_zero(bits)) : n;
  }
  if (n >= 8) {
    // Lanes 0-7: bytes 0-7; lanes 8-15: the last eight bytes.
    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    const std::uint32_t bits = NotNameBits16(v);
    if ((bits & 0xffu) != 0) return static_cast<std::size_t>(std::countr_zero(bits));
    return bits != 0 ? n - 16 + static_cast<std::size_t>(std::countr_zero(bits)) : n;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (kNotNameByte[static_cast<unsigned char>(p[i])] != 0) return i;
  }
  return n;
}

Name ScanName(std::string_view entry) {
  const std::size_t stop = FirstNotNameByte(entry);
  Name out{entry, false, true, {}, 0};
  if (stop < entry.size() && entry[stop] == '=') {
    out.name = entry.substr(0, stop);
    out.hasEquals = true;
  } else if (stop < entry.size()) {
    // A byte no name holds: the name is not portable; '=' may still follow.
    const std::size_t equals = entry.find('=', stop);
    out.name = entry.substr(0, equals);
    out.hasEquals = equals != std::string_view::npos;
    out.portable = false;
  }
  out.words = WordsOf(out.name);
  out.key = KeyOf(out.words, out.name.size());
  return out;
}

// The rules' variable the name is, or -1.
int VarOf(const Name& scanned) {
  const int var = kVarSlots.var[VarSlot(scanned.key)];
  if (var < 0) return -1;
  const std::size_t n = scanned.name.size();
  if (n != kVarNames[var].size() || scanned.words.first != kVarSlots.words[var].first ||
      scanned.words.last != kVarSlots.words[var].last) {
    return -1;
  }
  if (n > 16 && Word(scanned.name.data() + 8, 8) != kVarSlots.middle[var]) return -1;
  return var;
}

void CheckEntry(const Name& scanned, std::string_view entry, Server server, std::vector<Finding>& out) {
  const Value value = scanned.hasEquals ? Value(entry.substr(scanned.name.size() + 1)) : std::nullopt;
  if (!scanned.hasEquals) {
    Add(out, kEntryWithoutEquals, server, {Seen{scanned.name, std::nullopt}});
  } else if (scanned.name.empty()) {
    Add(out, kNameEmpty, server, {Seen{scanned.name, value}});
  } else if (!scanned.portable) {
    Add(out, kNameNotPortable, server, {Seen{scanned.name, value}});
  }
}

Seen SeenEntry(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return Seen{entry, std::nullopt};
  return Seen{entry.substr(0, equals), entry.substr(equals + 1)};
}

// A name's second entry, reported once per name with its first, in the
// order of the second entries.
void AddRepeated(std::span<const std::string_view> entries, std::size_t first, std::size_t second, Server server,
                 std::vector<Finding>& out) {
  Add(out, kNameRepeated, server, {SeenEntry(entries[first]), SeenEntry(entries[second])});
}

// Up to this many entries the names go into an open-addressed table on
// the stack, bounded work whatever the names; past it they are sorted,
// which no choice of names makes quadratic.
constexpr std::size_t kSmallLimit = 64;
constexpr std::size_t kSlotBits = 7;  // 128 slots: never more than half full

// The names of each entry as the pass meets it, in an open-addressed
// table; a repeat is kept, and reported after the entries' own findings.
// Only names whose keys are equal are compared byte by byte.
struct RepeatTable {
  std::array<std::uint8_t, std::size_t{1} << kSlotBits> slots{};  // the entry's index + 1; 0 empty
  std::array<std::uint64_t, kSmallLimit> keys;                   // set as entries go in
  std::array<bool, kSmallLimit> reported{};
  std::array<std::array<std::uint8_t, 2>, kSmallLimit> repeats;  // (first, second)
  std::size_t repeatCount = 0;
};

void Enter(RepeatTable& table, std::span<const std::string_view> entries, std::size_t j, const Name& scanned) {
  table.keys[j] = scanned.key;
  std::size_t slot = static_cast<std::size_t>((scanned.key * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
  while (true) {
    const std::uint8_t held = table.slots[slot];
    if (held == 0) {
      table.slots[slot] = static_cast<std::uint8_t>(j + 1);
      return;
    }
    const std::size_t i = held - 1u;
    if (table.keys[i] == scanned.key && entries[i].starts_with(scanned.name) &&
        (entries[i].size() == scanned.name.size() || entries[i][scanned.name.size()] == '=')) {
      if (!table.reported[i]) table.repeats[table.repeatCount++] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)};
      table.reported[i] = true;
      return;
    }
    slot = (slot + 1) & ((std::size_t{1} << kSlotBits) - 1);
  }
}

void FindRepeatedNamesSorted(std::span<const std::string_view> entries, Server server, std::vector<Finding>& out) {
  const std::size_t n = entries.size();
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = SeenEntry(entries[i]).name;
    if (!name.empty()) sorted.emplace_back(name, static_cast<std::uint32_t>(i));
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (second, first)
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    const bool startsGroup = sorted[k - 1].first == sorted[k].first && (k < 2 || sorted[k - 2].first != sorted[k].first);
    if (startsGroup) pairs.emplace_back(sorted[k].second, sorted[k - 1].second);
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [second, first] : pairs) AddRepeated(entries, first, second, server, out);
}

// ---- The meta-variables a server must set ------------------------------

// Each variable's level says what its absence breaks: a program cannot
// answer without the method or its own name, nor read a body without its
// length; the rest most programs read only for URLs, logs and display, or
// default, so their absence is likely wrong but seldom fatal. SERVER_SOFTWARE
// and GATEWAY_INTERFACE are read least of all (several servers leave the
// latter out under FastCGI), yet they are still a server's to set.
struct Required {
  Var var;
  Rule rule;
};

constexpr std::array<Required, 9> kRequired = {{
    {kQueryString,
     {"query-string-missing", Level::kWarning,
      "QUERY_STRING is not set; a server must set it, to the empty string when the URL has no query.",
      "Have the server pass QUERY_STRING on every request.", "RFC 3875 4.1.7",
      {"fastcgi_param QUERY_STRING $query_string;", "", "", "", "", "", ""}}},
    {kGatewayInterface,
     {"gateway-interface-missing", Level::kWarning,
      "GATEWAY_INTERFACE is not set, so a program cannot tell it runs under CGI/1.1.",
      "Have the server pass GATEWAY_INTERFACE=CGI/1.1.", "RFC 3875 4.1.4",
      {"fastcgi_param GATEWAY_INTERFACE CGI/1.1;", "", "", "", "", "", ""}}},
    {kRequestMethod,
     {"request-method-missing", Level::kError,
      "REQUEST_METHOD is not set, so a program cannot tell a GET from a POST.",
      "Have the server pass REQUEST_METHOD.", "RFC 3875 4.1.12",
      {"fastcgi_param REQUEST_METHOD $request_method;", "", "", "", "", "", ""}}},
    {kScriptName,
     {"script-name-missing", Level::kError,
      "SCRIPT_NAME is not set, so a program cannot build URLs to itself or tell its path from PATH_INFO.",
      "Have the server pass SCRIPT_NAME, the URL path of the program.", "RFC 3875 4.1.13",
      {"fastcgi_param SCRIPT_NAME $fastcgi_script_name;", "", "", "", "", "", ""}}},
    {kServerName,
     {"server-name-missing", Level::kWarning,
      "SERVER_NAME is not set, so a program has no host name for the URLs it builds.",
      "Have the server pass SERVER_NAME.", "RFC 3875 4.1.14",
      {"fastcgi_param SERVER_NAME $server_name;", "", "", "", "", "", ""}}},
    {kServerPort,
     {"server-port-missing", Level::kWarning,
      "SERVER_PORT is not set, so a program has no port for the URLs it builds.",
      "Have the server pass SERVER_PORT.", "RFC 3875 4.1.15",
      {"fastcgi_param SERVER_PORT $server_port;", "", "", "", "", "", ""}}},
    {kServerProtocol,
     {"server-protocol-missing", Level::kWarning,
      "SERVER_PROTOCOL is not set, so a program cannot tell which HTTP version to answer in.",
      "Have the server pass SERVER_PROTOCOL.", "RFC 3875 4.1.16",
      {"fastcgi_param SERVER_PROTOCOL $server_protocol;", "", "", "", "", "", ""}}},
    {kServerSoftware,
     {"server-software-missing", Level::kWarning,
      "SERVER_SOFTWARE is not set, so neither a program nor these findings can tell which server answered.",
      "Have the server pass SERVER_SOFTWARE.", "RFC 3875 4.1.17",
      {"fastcgi_param SERVER_SOFTWARE nginx/$nginx_version;", "", "", "", "", "", ""}}},
    {kRemoteAddr,
     {"remote-addr-missing", Level::kWarning,
      "REMOTE_ADDR is not set, so a program cannot log or check the client's address.",
      "Have the server pass REMOTE_ADDR.", "RFC 3875 4.1.8",
      {"fastcgi_param REMOTE_ADDR $remote_addr;", "", "", "", "", "", ""}}},
}};

constexpr Rule kContentLengthMissing{
    "content-length-missing", Level::kError,
    "A body came but CONTENT_LENGTH is unset or empty, so a program reads none of it.",
    "Have the server pass CONTENT_LENGTH whenever a body comes (for a chunked body, once it has read it whole).",
    "RFC 3875 4.1.2",
    {"fastcgi_param CONTENT_LENGTH $content_length;", "", "", "", "", "", ""}};

void FindMissing(const Request& request, const Facts& facts, std::vector<Finding>& out) {
  for (const Required& required : kRequired) {
    if (!facts.values[required.var]) Add(out, required.rule, facts.server, {SeenOf(facts, required.var)});
  }
  const Value& length = facts.values[kContentLength];
  if (request.bodyLength > 0 && (!length || length->empty())) {
    Add(out, kContentLengthMissing, facts.server, {SeenOf(facts, kContentLength)});
  }
}

// ---- Malformed values ---------------------------------------------------

constexpr Rule kGatewayInterfaceWrong{
    "gateway-interface-not-cgi-1-1", Level::kWarning,
    "GATEWAY_INTERFACE is not CGI/1.1, the only version a program can expect.",
    "Have the server pass GATEWAY_INTERFACE=CGI/1.1.", "RFC 3875 4.1.4",
    {"fastcgi_param GATEWAY_INTERFACE CGI/1.1;", "", "", "", "", "", ""}};
constexpr Rule kServerPortMalformed{
    "server-port-malformed", Level::kWarning,
    "SERVER_PORT is not a port number (decimal digits, 1 to 65535).",
    "Have the server pass the port the request came to as SERVER_PORT.", "RFC 3875 4.1.15",
    {"fastcgi_param SERVER_PORT $server_port;", "", "", "", "", "", ""}};
constexpr Rule kServerProtocolMalformed{
    "server-protocol-malformed", Level::kWarning,
    "SERVER_PROTOCOL is neither HTTP/major.minor nor INCLUDED.",
    "Have the server pass the request's protocol, such as HTTP/1.1, as SERVER_PROTOCOL.", "RFC 3875 4.1.16",
    {"fastcgi_param SERVER_PROTOCOL $server_protocol;", "", "", "", "", "", ""}};

bool IsProtocol(std::string_view text) {
  if (text == "INCLUDED") return true;
  if (!text.starts_with("HTTP/")) return false;
  const std::string_view version = text.substr(5);
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == version.size()) return false;
  return std::all_of(version.begin(), version.begin() + static_cast<std::ptrdiff_t>(dot), IsDigit) &&
         std::all_of(version.begin() + static_cast<std::ptrdiff_t>(dot) + 1, version.end(), IsDigit);
}

void FindMalformed(const Facts& facts, std::vector<Finding>& out) {
  const Value& gateway = facts.values[kGatewayInterface];
  if (gateway && *gateway != "CGI/1.1") Add(out, kGatewayInterfaceWrong, facts.server, {SeenOf(facts, kGatewayInterface)});
  const Value& port = facts.values[kServerPort];
  if (port && !ParsePort(*port)) Add(out, kServerPortMalformed, facts.server, {SeenOf(facts, kServerPort)});
  const Value& protocol = facts.values[kServerProtocol];
  if (protocol && !IsProtocol(*protocol)) {
    Add(out, kServerProtocolMalformed, facts.server, {SeenOf(facts, kServerProtocol)});
  }
}

// ---- FastCGI -------------------------------------------------------------

constexpr Rule kScriptFilenameMissing{
    "script-filename-missing", Level::kError,
    "Under FastCGI SCRIPT_FILENAME is unset or empty, and responders that run a file by it (php-fpm, fcgiwrap) answer 404 or fail.",
    "Pass SCRIPT_FILENAME, the file's path on disk.", "php-fpm and fcgiwrap documentation; nginx fastcgi.conf",
    {"include fastcgi.conf; (or fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;)", "", "",
     "transport fastcgi { root <folder> }", "docroot <folder> (in the fcgi-app section)", "", ""}};

void FindFastcgi(const Request& request, const Facts& facts, std::vector<Finding>& out) {
  const Value& file = facts.values[kScriptFilename];
  if (request.fastcgi && (!file || file->empty())) {
    Add(out, kScriptFilenameMissing, facts.server, {SeenOf(facts, kScriptFilename)});
  }
}

// ---- The path --------------------------------------------------------------

constexpr Rule kPathInfoLost{
    "path-info-lost", Level::kWarning,
    "The URL's path goes on past SCRIPT_NAME, yet PATH_INFO is unset or empty: the path after the program is lost.",
    "Have the server split the path after the program into PATH_INFO (and keep it past any try_files).",
    "RFC 3875 4.1.5; nginx: try_files clears $fastcgi_path_info (nginx trac 879)",
    {"fastcgi_split_path_info ^(.+?)(/.*)$; set $path_info $fastcgi_path_info; fastcgi_param PATH_INFO $path_info;",
     "AcceptPathInfo On", "fastcgi.server = ( \"/\" => (( ..., \"fix-root-scriptname\" => \"enable\" )))",
     "transport fastcgi { split <extension> }", "path-info <regex> (in the fcgi-app section)", "", ""}};
constexpr Rule kPathRewritten{
    "path-rewritten", Level::kNote,
    "SCRIPT_NAME followed by PATH_INFO is not the URL's decoded path: a rewrite or an alias stands between them.",
    "Build URLs from REQUEST_URI where the client's own path matters; otherwise nothing is wrong.",
    "RFC 3875 4.1.5, 4.1.13"};
constexpr Rule kQueryRewritten{
    "query-rewritten", Level::kNote,
    "QUERY_STRING is not the query of REQUEST_URI: a rewrite changed or replaced it.",
    "Read REQUEST_URI where the client's own query matters; otherwise nothing is wrong.", "RFC 3875 4.1.7"};
constexpr Rule kLineBreakInPath{
    "line-break-in-path", Level::kError,
    "The request path holds a CR or LF, raw or %-escaped, on which a regular expression's '.' stops, leaving PATH_INFO empty and the script's path wrong.",
    "Refuse such paths, or check that the script file exists before passing the request on, and keep the responder up to date.",
    "CVE-2019-11043",
    {"try_files $fastcgi_script_name =404; (after fastcgi_split_path_info)", "", "", "", "", "", ""}};

// The bytes of a URL path with each %XX decoded; a '%' without two hex
// digits stands for itself.
struct Decoder {
  std::string_view text;
  std::size_t at = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next decoded byte, or -1 at the end.
int NextByte(Decoder& decoder) {
  if (decoder.at >= decoder.text.size()) return -1;
  const char c = decoder.text[decoder.at];
  if (c == '%' && decoder.at + 2 < decoder.text.size()) {
    const int high = HexValue(decoder.text[decoder.at + 1]);
    const int low = HexValue(decoder.text[decoder.at + 2]);
    if (high >= 0 && low >= 0) {
      decoder.at += 3;
      return high * 16 + low;
    }
  }
  ++decoder.at;
  return static_cast<unsigned char>(c);
}

// Whether the decoded bytes go on with exactly piece; consumes them.
bool TakePiece(Decoder& decoder, std::string_view piece) {
  for (char c : piece) {
    if (NextByte(decoder) != static_cast<unsigned char>(c)) return false;
  }
  return true;
}

// Whether text holds a CR, an LF or a '%', 16 bytes a step: most paths
// hold none, and then no line break either.
bool MayHoldLineBreak(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(WORD_SCAN_PLAIN)
  if (n >= 16) {
    auto any = [](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('%')));
      return _mm_movemask_epi8(hit) != 0;
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (any(p + i)) return true;
    }
    return i < n && any(p + n - 16);  // overlaps bytes already seen
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '%') return true;
  }
  return false;
}

bool HoldsLineBreak(std::string_view text) {
  if (!MayHoldLineBreak(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') return true;
    if (c == '%' && i + 2 < text.size() && text[i + 1] == '0') {
      const char d = Lower(text[i + 2]);
      if (d == 'a' || d == 'd') return true;
    }
  }
  return false;
}

void FindPath(const Facts& facts, std::vector<Finding>& out) {
  const Value& uri = facts.values[kRequestUri];
  const Value& script = facts.values[kScriptName];
  const Value& pathInfo = facts.values[kPathInfo];
  const bool originForm = uri && uri->starts_with('/');
  const std::size_t question = originForm ? uri->find('?') : std::string_view::npos;
  const std::string_view path = originForm ? uri->substr(0, question) : std::string_view();

  if (originForm && script) {
    // Without a '%' the decoded path is the path itself, compared whole.
    const bool escaped = path.find('%') != std::string_view::npos;
    const std::string_view info = pathInfo.value_or("");
    bool past;
    if (escaped) {
      Decoder decoder{path};
      past = TakePiece(decoder, *script) && NextByte(decoder) == '/';
    } else {
      past = path.size() > script->size() && path.starts_with(*script) && path[script->size()] == '/';
    }
    if (past && info.empty()) {
      Add(out, kPathInfoLost, facts.server,
          {SeenOf(facts, kRequestUri), SeenOf(facts, kScriptName), SeenOf(facts, kPathInfo)});
    } else {
      bool same;
      if (escaped) {
        Decoder whole{path};
        same = TakePiece(whole, *script) && TakePiece(whole, info) && NextByte(whole) < 0;
      } else {
        same = path.size() == script->size() + info.size() && path.starts_with(*script) && path.ends_with(info);
      }
      if (!same) {
        Add(out, kPathRewritten, facts.server,
            {SeenOf(facts, kRequestUri), SeenOf(facts, kScriptName), SeenOf(facts, kPathInfo)});
      }
    }
  }
  const Value& query = facts.values[kQueryString];
  if (originForm && query) {
    const std::string_view uriQuery = question == std::string_view::npos ? std::string_view() : uri->substr(question + 1);
    if (*query != uriQuery) Add(out, kQueryRewritten, facts.server, {SeenOf(facts, kRequestUri), SeenOf(facts, kQueryString)});
  }

  // Only the variables that hold the break are listed.
  std::array<Seen, 3> holding;
  std::size_t count = 0;
  if (uri && HoldsLineBreak(uri->substr(0, uri->find('?')))) holding[count++] = SeenOf(facts, kRequestUri);
  if (pathInfo && HoldsLineBreak(*pathInfo)) holding[count++] = SeenOf(facts, kPathInfo);
  if (script && HoldsLineBreak(*script)) holding[count++] = SeenOf(facts, kScriptName);
  if (count > 0) {
    Add(out, kLineBreakInPath, facts.server, {});
    out.back().variables.assign(holding.begin(), holding.begin() + static_cast<std::ptrdiff_t>(count));
  }
}

// ---- Headers a server should not pass as they came ----------------------

constexpr Rule kHttpoxy{
    "httpoxy", Level::kError,
    "HTTP_PROXY is set from the client's Proxy header, and libraries that read it as their proxy send the program's outgoing requests to the client's host.",
    "Drop the Proxy request header before it becomes HTTP_PROXY (or set HTTP_PROXY empty).",
    "httpoxy: CVE-2016-5385, CVE-2016-5386, CVE-2016-5387, CVE-2016-5388, CVE-2016-1000110",
    {"fastcgi_param HTTP_PROXY \"\"; (proxy_set_header Proxy \"\"; where proxied)", "RequestHeader unset Proxy early", "",
     "request_header -Proxy", "http-request del-header Proxy", "", ""}};

void FindHttpoxy(const Facts& facts, std::vector<Finding>& out) {
  // Set empty is the usual remedy, and harmless.
  const Value& proxy = facts.values[kHttpProxy];
  if (proxy && !proxy->empty()) Add(out, kHttpoxy, facts.server, {SeenOf(facts, kHttpProxy)});
}

// ---- HTTPS --------------------------------------------------------------

constexpr Rule kHttpsNotSet{
    "https-not-set-behind-proxy", Level::kWarning,
    "A proxy says the client came over https, yet HTTPS is not on, so the program builds http:// URLs and may redirect in a loop.",
    "Set HTTPS=on from the forwarded scheme, for requests from the proxy alone.",
    "RFC 7239 5.4; the de facto X-Forwarded-Proto",
    {"map $http_x_forwarded_proto $forwarded_https { https on; } with fastcgi_param HTTPS $forwarded_https if_not_empty;",
     "SetEnvIf X-Forwarded-Proto https HTTPS=on", "extforward.forwarder = ( \"<proxy address>\" => \"trust\" ) (mod_extforward)",
     "", "", "", ""}};
constexpr Rule kHttpsOnPlain{
    "https-on-plain-http", Level::kWarning,
    "HTTPS is on although the request came over plain http (REQUEST_SCHEME http or SERVER_PORT 80).",
    "Set HTTPS from the connection itself rather than a fixed value.", "the HTTPS variable as servers set it",
    {"fastcgi_param HTTPS $https if_not_empty;", "", "", "", "", "", ""}};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool HttpsOn(const Value& https) { return https && !https->empty() && !EqualsFolded(*https, "off"); }

// X-Forwarded-Proto's first element (the one the first proxy set), or any
// proto= pair of Forwarded, is https.
bool ForwardedHttps(const Facts& facts) {
  if (const Value& proto = facts.values[kForwardedProto]) {
    if (EqualsFolded(Trim(proto->substr(0, proto->find(','))), "https")) return true;
  }
  if (const Value& forwarded = facts.values[kForwarded]) {
    std::string_view rest = *forwarded;
    while (true) {
      const std::size_t end = rest.find_first_of(",;");
      const std::string_view pair = Trim(rest.substr(0, end));
      if (StartsWithFolded(pair, "proto=")) {
        std::string_view value = pair.substr(6);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (EqualsFolded(value, "https")) return true;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

void FindHttps(const Facts& facts, std::vector<Finding>& out) {
  const bool on = HttpsOn(facts.values[kHttps]);
  const bool forwarded = ForwardedHttps(facts);
  if (!on && forwarded) {
    Add(out, kHttpsNotSet, facts.server, {SeenOf(facts, kHttps), SeenOf(facts, kForwardedProto), SeenOf(facts, kForwarded)});
  }
  // Behind a TLS proxy HTTPS is rightly on over a plain http hop.
  if (on && !forwarded) {
    const Value& scheme = facts.values[kRequestScheme];
    const Value& port = facts.values[kServerPort];
    const bool plain = (scheme && EqualsFolded(*scheme, "http")) || (port && ParsePort(*port) == 80u);
    if (plain) Add(out, kHttpsOnPlain, facts.server, {SeenOf(facts, kHttps), SeenOf(facts, kRequestScheme), SeenOf(facts, kServerPort)});
  }
}

// ---- The client's address ----------------------------------------------

constexpr Rule kClientNotRestored{
    "client-address-not-restored", Level::kWarning,
    "A proxy forwarded the client's address, yet REMOTE_ADDR is the proxy's own loopback or private address, so logs and address checks see the proxy.",
    "Restore the client's address from the forwarding header, trusting it from the proxy's address alone.",
    "RFC 7239; RFC 3875 4.1.8",
    {"set_real_ip_from <proxy address>; real_ip_header X-Forwarded-For;",
     "RemoteIPHeader X-Forwarded-For with RemoteIPTrustedProxy <proxy address> (mod_remoteip)",
     "extforward.forwarder = ( \"<proxy address>\" => \"trust\" ) (mod_extforward)", "", "", "", ""}};

std::optional<std::array<std::uint32_t, 4>> ParseIpv4(std::string_view text) {
  std::array<std::uint32_t, 4> parts{};
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::uint32_t value = 0;
    while (digits < text.size() && digits < 4 && IsDigit(text[digits])) {
      value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    parts[k] = value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return parts;
}

bool IsLocalIpv4(const std::array<std::uint32_t, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// Loopback, private or link-local: 127/8, 10/8, 172.16/12, 192.168/16,
// 169.254/16, ::1, fc00::/7, fe80::/10 and IPv4 mapped into IPv6.
bool IsLocalAddress(std::string_view text) {
  if (const auto v4 = ParseIpv4(text)) return IsLocalIpv4(*v4);
  if (text.find(':') == std::string_view::npos) return false;
  if (text == "::1") return true;
  if (StartsWithFolded(text, "::ffff:")) {
    const auto mapped = ParseIpv4(text.substr(7));
    return mapped && IsLocalIpv4(*mapped);
  }
  std::uint32_t group = 0;
  std::size_t digits = 0;
  while (digits < text.size() && HexValue(text[digits]) >= 0) {
    group = group * 16 + static_cast<std::uint32_t>(HexValue(text[digits]));
    if (++digits > 4) return false;
  }
  if (digits == 0 || digits == text.size() || text[digits] != ':') return false;
  return (group & 0xfe00) == 0xfc00 || (group & 0xffc0) == 0xfe80;
}

void FindClientAddress(const Facts& facts, std::vector<Finding>& out) {
  const Value& forwardedFor = facts.values[kForwardedFor];
  const Value& forwarded = facts.values[kForwarded];
  const Value& remote = facts.values[kRemoteAddr];
  const bool forwardedSome = (forwardedFor && !forwardedFor->empty()) || (forwarded && !forwarded->empty());
  if (forwardedSome && remote && IsLocalAddress(*remote)) {
    Add(out, kClientNotRestored, facts.server,
        {SeenOf(facts, kRemoteAddr), SeenOf(facts, kForwardedFor), SeenOf(facts, kForwarded)});
  }
}

// ---- Host ------------------------------------------------------------------

constexpr Rule kHostPortMismatch{
    "host-port-mismatch", Level::kNote,
    "The port the client asked for in Host is not SERVER_PORT, so URLs built from SERVER_NAME and SERVER_PORT point elsewhere (a proxy or a port mapping between).",
    "Build URLs from HTTP_HOST, or have the server report the port the client used.",
    "RFC 3875 4.1.15; RFC 9110 7.2",
    {"", "UseCanonicalName Off", "", "", "", "", ""}};

// The port of a Host value: given, or the scheme's default where none is;
// nullopt where the value is no host[:port].
std::optional<std::uint32_t> HostPort(std::string_view host, std::uint32_t defaultPort) {
  std::string_view portText;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return defaultPort;
    if (rest.front() != ':') return std::nullopt;
    portText = rest.substr(1);
  } else {
    const std::size_t colon = host.find(':');
    if (colon == std::string_view::npos) return defaultPort;
    if (host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;  // an unbracketed IPv6 address
    portText = host.substr(colon + 1);
  }
  if (portText.empty()) return defaultPort;
  return ParsePort(portText);
}

void FindHost(const Facts& facts, std::vector<Finding>& out) {
  const Value& host = facts.values[kHttpHost];
  const Value& port = facts.values[kServerPort];
  if (!host || host->empty() || !port) return;
  const auto serverPort = ParsePort(*port);
  if (!serverPort) return;
  const auto asked = HostPort(*host, HttpsOn(facts.values[kHttps]) ? 443 : 80);
  if (asked && *asked != *serverPort) {
    Add(out, kHostPortMismatch, facts.server, {SeenOf(facts, kHttpHost), SeenOf(facts, kServerPort), SeenOf(facts, kHttps)});
  }
}

// ---- Credentials -------------------------------------------------------------

constexpr Rule kAuthorizationPassed{
    "authorization-passed", Level::kNote,
    "HTTP_AUTHORIZATION carries the client's credentials to the program, which a server should not pass unless asked to.",
    "Pass it only to programs that check credentials themselves.", "RFC 3875 4.1.18",
    {"", "CGIPassAuth Off (the default)", "", "", "", "", ""}};

void FindAuthorization(const Facts& facts, std::vector<Finding>& out) {
  if (facts.values[kAuthorization]) Add(out, kAuthorizationPassed, facts.server, {SeenOf(facts, kAuthorization)});
}

}  // namespace

std::vector<Finding> FindProblems(const Request& request) {
  std::vector<Finding> out;
  const std::span<const std::string_view> entries = request.entries;
  // The name rules have no directives, so the server is told once the
  // pass has found SERVER_SOFTWARE.
  Facts facts;

  const bool small = entries.size() <= kSmallLimit;
  RepeatTable repeats;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Name scanned = ScanName(entries[i]);
    if (!scanned.hasEquals || scanned.name.empty() || !scanned.portable) CheckEntry(scanned, entries[i], kOther, out);
    if (small && !scanned.name.empty()) Enter(repeats, entries, i, scanned);
    if (!scanned.hasEquals) continue;
    const int var = VarOf(scanned);
    if (var >= 0 && !facts.values[var]) facts.values[var] = entries[i].substr(scanned.name.size() + 1);
  }
  if (small) {
    for (std::size_t k = 0; k < repeats.repeatCount; ++k) {
      AddRepeated(entries, repeats.repeats[k][0], repeats.repeats[k][1], kOther, out);
    }
  } else {
    FindRepeatedNamesSorted(entries, kOther, out);
  }
  facts.server = ServerOf(facts.values[kServerSoftware]);

  FindMissing(request, facts, out);
  FindMalformed(facts, out);
  FindFastcgi(request, facts, out);
  FindPath(facts, out);
  FindHttpoxy(facts, out);
  FindHttps(facts, out);
  FindClientAddress(facts, out);
  FindHost(facts, out);
  FindAuthorization(facts, out);
  return out;
}

std::string_view NameLevel(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kNote: return "note";
  }
  return "note";
}

}  // namespace findings
