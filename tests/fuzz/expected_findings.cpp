/*
 * Builds the list of findings for one request from its NAME=value entries, the length of its body
 * and whether it came over FastCGI. Two passes read the raw entries, for malformed and repeated
 * names; then the entries are folded into a map, and the later rules ask only that map. Findings
 * come out in the order the rules run, so moving a rule changes the result. An absent variable is
 * kept apart from an empty one throughout.
 */
#include "expected_findings.h"

#include <map>
#include <string>
#include <vector>

using findings::Level;

namespace {

using Values = std::map<std::string, std::string>;

// Without '=', find gives npos and substr takes the whole entry, so "PATH" is named "PATH".
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Splits at the first '=' only: "A=b=c" has the value "b=c", "A=" has an empty value, and "A" has
// none.
ExpectedSeen SeenOfEntry(const std::string& entry) {
  const auto equals = entry.find('=');
  if (equals == std::string::npos) return {entry, std::nullopt};
  return {entry.substr(0, equals), entry.substr(equals + 1)};
}

std::optional<std::string> Get(const Values& values, const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

ExpectedSeen Seen(const Values& values, const std::string& name) { return {name, Get(values, name)}; }

bool Set(const Values& values, const std::string& name) { return values.count(name) > 0; }

bool SetNonEmpty(const Values& values, const std::string& name) {
  const auto value = Get(values, name);
  return value && !value->empty();
}

// ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// True for empty text, so callers that need a digit must test for emptiness themselves.
bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A port: digits alone, of value 1 to 65535, leading zeros allowed.
std::optional<long> PortOf(const std::string& text) {
  if (text.empty() || !AllDigits(text)) return std::nullopt;
  const auto first = text.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;  // zero
  const std::string significant = text.substr(first);
  // Leading zeros are gone by now, so "0000443" passes as 443, while a sixth significant digit is
  // refused before stol could overflow.
  if (significant.size() > 5) return std::nullopt;
  const long value = std::stol(significant);
  if (value > 65535) return std::nullopt;
  return value;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character IsHex accepts; anything else gives a meaningless number.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes once, without rescanning its output: "%2541" becomes "%41". A '%' not followed by two
// hex digits stays as it is, and so does '+'.
std::string Decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Finds raw CR and LF as well as their percent-encoded forms, with the hex letter in either case.
bool HasLineBreak(const std::string& text) {
  if (text.find('\r') != std::string::npos || text.find('\n') != std::string::npos) return true;
  const std::string lower = Lowered(text);
  return lower.find("%0a") != std::string::npos || lower.find("%0d") != std::string::npos;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Gives at least one piece, even for empty text, so taking piece 0 is valid. Neighbouring
// separators leave empty pieces: "a,,b" gives "a", "" and "b".
std::vector<std::string> SplitAt(const std::string& text, const std::string& separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  pieces.push_back(piece);
  return pieces;
}

// Takes exactly four decimal parts. Leading zeros don't mean octal: "010" is 10. The limit of
// three digits keeps stoi in range.
std::optional<std::vector<int>> Ipv4Of(const std::string& text) {
  const auto parts = SplitAt(text, ".");
  if (parts.size() != 4) return std::nullopt;
  std::vector<int> out;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3 || !AllDigits(part)) return std::nullopt;
    const int value = std::stoi(part);
    if (value > 255) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

// Loopback, the private ranges and link-local; the second block runs from 172.16 to 172.31. Needs
// the four numbers Ipv4Of gives.
bool LocalIpv4(const std::vector<int>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] < 32) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool LocalAddress(const std::string& text) {
  if (const auto v4 = Ipv4Of(text)) return LocalIpv4(*v4);
  if (text.find(':') == std::string::npos) return false;
  if (text == "::1") return true;
  const std::string lower = Lowered(text);
  if (lower.rfind("::ffff:", 0) == 0) {
    const auto v4 = Ipv4Of(text.substr(7));
    return v4 && LocalIpv4(*v4);
  }
  // The first group alone decides between unique local (fc00 to fdff) and link-local (fe80 to
  // febf). "fe80::1" gives 0xfe80 and counts; "::2" has an empty group and doesn't.
  const std::string group = text.substr(0, text.find(':'));
  if (group.empty() || group.size() > 4) return false;
  long value = 0;
  for (char c : group) {
    if (!IsHex(c)) return false;
    value = value * 16 + Hex(c);
  }
  return (value >= 0xfc00 && value <= 0xfdff) || (value >= 0xfe80 && value <= 0xfebf);
}

// Absent, empty and "off" in any case mean off; any other value, even "0", means on.
bool HttpsIsOn(const Values& values) {
  const auto https = Get(values, "HTTPS");
  return https && !https->empty() && Lowered(*https) != "off";
}

bool ForwardedAsHttps(const Values& values) {
  if (const auto proto = Get(values, "HTTP_X_FORWARDED_PROTO")) {
    // Only the first item of the list counts: "https, http" is https, "http, https" is not.
    if (Lowered(Trimmed(SplitAt(*proto, ",")[0])) == "https") return true;
  }
  if (const auto forwarded = Get(values, "HTTP_FORWARDED")) {
    // Splitting at both separators loses which hop a pair belongs to, so a proto=https from any
    // hop is enough.
    for (const std::string& raw : SplitAt(*forwarded, ",;")) {
      const std::string pair = Trimmed(raw);
      if (Lowered(pair).rfind("proto=", 0) != 0) continue;
      std::string value = pair.substr(6);
      // The size test keeps a lone quote from being taken as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (Lowered(value) == "https") return true;
    }
  }
  return false;
}

// The port the Host value asks for, or nullopt where it is no host[:port].
std::optional<long> AskedPort(const std::string& host, long defaultPort) {
  std::string port;
  // Colons inside brackets belong to the address, so "[::1]:8443" asks for 8443.
  if (host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string after = host.substr(close + 1);
    if (after.empty()) return defaultPort;
    if (after[0] != ':') return std::nullopt;
    port = after.substr(1);
  } else {
    const auto pieces = SplitAt(host, ":");
    if (pieces.size() == 1) return defaultPort;
    // An IPv6 address without brackets lands here, since its port can't be told from its groups.
    if (pieces.size() > 2) return std::nullopt;
    port = pieces[1];
  }
  if (port.empty()) return defaultPort;
  return PortOf(port);
}

}  // namespace

std::vector<ExpectedFinding> ExpectedFindings(const std::vector<std::string>& entries, std::uint64_t bodyLength,
                                              bool fastcgi) {
  std::vector<ExpectedFinding> out;
  auto add = [&out](const std::string& id, Level level, std::vector<ExpectedSeen> variables) {
    out.push_back({id, level, std::move(variables)});
  };

  // Gives an entry at most one finding, the first that fits: "A-B" without '=' is reported for the
  // missing '=' and not for its name.
  for (const std::string& entry : entries) {
    const ExpectedSeen seen = SeenOfEntry(entry);
    bool portable = true;
    for (unsigned char c : seen.name) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      const bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '_') portable = false;
    }
    if (!seen.value) {
      add("entry-without-equals", Level::kWarning, {seen});
    } else if (seen.name.empty()) {
      add("name-empty", Level::kWarning, {seen});
    } else if (!portable) {
      add("name-not-portable", Level::kWarning, {seen});
    }
  }
  std::map<std::string, std::vector<std::size_t>> byName;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const std::string name = NameOf(entries[j]);
    if (name.empty()) continue;
    auto& earlier = byName[name];
    // Fires at the second entry of a name only, so three entries of one name still give one
    // finding, showing the first two. Entries without '=' count too: "A" and "A=1" repeat each
    // other.
    if (earlier.size() == 1) add("name-repeated", Level::kWarning, {SeenOfEntry(entries[earlier[0]]), SeenOfEntry(entries[j])});
    earlier.push_back(j);
  }

  // The first entry with '=' wins. A variable given only without '=' is absent for the rules
  // below.
  Values values;
  for (const std::string& entry : entries) {
    const ExpectedSeen seen = SeenOfEntry(entry);
    if (seen.value && !values.count(seen.name)) values[seen.name] = *seen.value;
  }

  const std::pair<const char*, Level> required[] = {
      {"QUERY_STRING", Level::kWarning},    {"GATEWAY_INTERFACE", Level::kWarning}, {"REQUEST_METHOD", Level::kError},
      {"SCRIPT_NAME", Level::kError},       {"SERVER_NAME", Level::kWarning},       {"SERVER_PORT", Level::kWarning},
      {"SERVER_PROTOCOL", Level::kWarning}, {"SERVER_SOFTWARE", Level::kWarning},   {"REMOTE_ADDR", Level::kWarning}};
  // An empty value satisfies this rule. The id comes from the name: SERVER_PORT gives
  // "server-port-missing".
  for (const auto& [name, level] : required) {
    if (!Set(values, name)) {
      std::string id = Lowered(name);
      for (char& c : id) {
        if (c == '_') c = '-';
      }
      add(id + "-missing", level, {Seen(values, name)});
    }
  }
  if (bodyLength > 0 && !SetNonEmpty(values, "CONTENT_LENGTH")) {
    add("content-length-missing", Level::kError, {Seen(values, "CONTENT_LENGTH")});
  }

  // Set is asked before each values[...] here and below, because operator[] would insert an absent
  // name as empty and later findings would show it so.
  if (Set(values, "GATEWAY_INTERFACE") && values["GATEWAY_INTERFACE"] != "CGI/1.1") {
    add("gateway-interface-not-cgi-1-1", Level::kWarning, {Seen(values, "GATEWAY_INTERFACE")});
  }
  if (Set(values, "SERVER_PORT") && !PortOf(values["SERVER_PORT"])) {
    add("server-port-malformed", Level::kWarning, {Seen(values, "SERVER_PORT")});
  }
  if (Set(values, "SERVER_PROTOCOL")) {
    const std::string protocol = values["SERVER_PROTOCOL"];
    bool good = protocol == "INCLUDED";
    if (protocol.rfind("HTTP/", 0) == 0) {
      const auto parts = SplitAt(protocol.substr(5), ".");
      // AllDigits accepts empty text, hence the separate tests. "HTTP/1.1" passes; "HTTP/2" has
      // one part and fails.
      good = parts.size() == 2 && !parts[0].empty() && !parts[1].empty() && AllDigits(parts[0]) && AllDigits(parts[1]);
    }
    if (!good) add("server-protocol-malformed", Level::kWarning, {Seen(values, "SERVER_PROTOCOL")});
  }

  if (fastcgi && !SetNonEmpty(values, "SCRIPT_FILENAME")) {
    add("script-filename-missing", Level::kError, {Seen(values, "SCRIPT_FILENAME")});
  }

  const auto uri = Get(values, "REQUEST_URI");
  const auto script = Get(values, "SCRIPT_NAME");
  const auto pathInfo = Get(values, "PATH_INFO");
  // Only a URI that starts with a slash is compared; "*" or an absolute URL is passed over.
  if (uri && !uri->empty() && (*uri)[0] == '/') {
    const auto question = uri->find('?');
    // Cut before decoding, so an encoded "%3F" stays part of the path. Without '?', the whole URI
    // is the path.
    const std::string path = Decoded(uri->substr(0, question));
    if (script) {
      // The slash must follow at once: with script "/app", "/app/x" goes on but "/apple" does not.
      const bool goesOn = path.size() > script->size() && path.compare(0, script->size(), *script) == 0 &&
                          path[script->size()] == '/';
      const std::vector<ExpectedSeen> seen = {Seen(values, "REQUEST_URI"), Seen(values, "SCRIPT_NAME"), Seen(values, "PATH_INFO")};
      if (goesOn && (!pathInfo || pathInfo->empty())) {
        add("path-info-lost", Level::kWarning, seen);
      } else if (path != *script + pathInfo.value_or("")) {
        add("path-rewritten", Level::kNote, seen);
      }
    }
    if (const auto query = Get(values, "QUERY_STRING")) {
      // Compared undecoded; a URI without '?' and one ending in '?' both stand for an empty query.
      const std::string uriQuery = question == std::string::npos ? "" : uri->substr(question + 1);
      if (*query != uriQuery) add("query-rewritten", Level::kNote, {Seen(values, "REQUEST_URI"), Seen(values, "QUERY_STRING")});
    }
  }
  std::vector<ExpectedSeen> breaks;
  // Only the path part of the URI is searched, so an encoded line break in the query gives no
  // finding. All variables hit share one finding.
  if (uri && HasLineBreak(uri->substr(0, uri->find('?')))) breaks.push_back(Seen(values, "REQUEST_URI"));
  if (pathInfo && HasLineBreak(*pathInfo)) breaks.push_back(Seen(values, "PATH_INFO"));
  if (script && HasLineBreak(*script)) breaks.push_back(Seen(values, "SCRIPT_NAME"));
  if (!breaks.empty()) add("line-break-in-path", Level::kError, breaks);

  // A client's Proxy header arrives under this name, which many HTTP libraries read as their proxy
  // setting.
  if (SetNonEmpty(values, "HTTP_PROXY")) add("httpoxy", Level::kError, {Seen(values, "HTTP_PROXY")});

  const bool on = HttpsIsOn(values);
  const bool forwardedHttps = ForwardedAsHttps(values);
  if (!on && forwardedHttps) {
    add("https-not-set-behind-proxy", Level::kWarning,
        {Seen(values, "HTTPS"), Seen(values, "HTTP_X_FORWARDED_PROTO"), Seen(values, "HTTP_FORWARDED")});
  }
  // A forwarded https explains plain HTTP on this hop, so the rule holds only without it.
  if (on && !forwardedHttps) {
    const auto scheme = Get(values, "REQUEST_SCHEME");
    const auto port = Get(values, "SERVER_PORT");
    if ((scheme && Lowered(*scheme) == "http") || (port && PortOf(*port) == 80L)) {
      add("https-on-plain-http", Level::kWarning, {Seen(values, "HTTPS"), Seen(values, "REQUEST_SCHEME"), Seen(values, "SERVER_PORT")});
    }
  }

  // A local peer together with a forwarding header suggests that REMOTE_ADDR is still the proxy's
  // address.
  if ((SetNonEmpty(values, "HTTP_X_FORWARDED_FOR") || SetNonEmpty(values, "HTTP_FORWARDED")) &&
      Set(values, "REMOTE_ADDR") && LocalAddress(values["REMOTE_ADDR"])) {
    add("client-address-not-restored", Level::kWarning,
        {Seen(values, "REMOTE_ADDR"), Seen(values, "HTTP_X_FORWARDED_FOR"), Seen(values, "HTTP_FORWARDED")});
  }

  if (SetNonEmpty(values, "HTTP_HOST") && Set(values, "SERVER_PORT")) {
    const auto serverPort = PortOf(values["SERVER_PORT"]);
    if (serverPort) {
      // A Host without a port asks for the scheme's default: with HTTPS on, "example.org" means
      // 443, so a SERVER_PORT of 8443 is a mismatch. If either port can't be read, nothing is
      // reported.
      const auto asked = AskedPort(values["HTTP_HOST"], on ? 443 : 80);
      if (asked && *asked != *serverPort) {
        add("host-port-mismatch", Level::kNote, {Seen(values, "HTTP_HOST"), Seen(values, "SERVER_PORT"), Seen(values, "HTTPS")});
      }
    }
  }

  // Presence is enough here; an empty value is reported too.
  if (Set(values, "HTTP_AUTHORIZATION")) add("authorization-passed", Level::kNote, {Seen(values, "HTTP_AUTHORIZATION")});
  return out;
}
