// PrefersJson: the Accept header's media ranges and q-values, read far
// enough to tell whether the client ranks application/json above
// text/html: by q first, then, on equal q, by how closely its ranges name
// each type.
#include <cstddef>
#include <string_view>

#include "gateway.h"

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Reads the header one piece at a time; every read leaves at on the first
// byte it did not take.
struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  bool AtEnd() const { return at == text.size(); }
  char Peek() const { return text[at]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++at;
  }
  std::string_view Token() {
    const std::size_t start = at;
    while (!AtEnd() && IsTokenChar(Peek())) ++at;
    return text.substr(start, at - start);
  }
  bool Take(char c) {
    if (AtEnd() || Peek() != c) return false;
    ++at;
    return true;
  }
  // A quoted string, its quotes and quoted pairs included; false when it
  // does not end or holds a byte a quoted string may not.
  bool QuotedString() {
    if (!Take('"')) return false;
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(text[at++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        const auto quoted = static_cast<unsigned char>(text[at++]);
        if (quoted != '\t' && (quoted < 0x20 || quoted == 0x7f)) return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
        return false;
      }
    }
    return false;
  }
};

// A q-value in thousandths: "0", "1", or either with a point and up to
// three digits, at most 1; -1 for anything else.
int ReadQuality(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  int thousandths = (text[0] - '0') * 1000;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.' || text.size() > 5) return -1;
  int scale = 100;
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return -1;
    thousandths += (text[i] - '0') * scale;
  }
  return thousandths > 1000 ? -1 : thousandths;
}

// How closely a range names a type: 3 for type/subtype itself, 2 for
// type/*, 1 for */*, 0 when it does not match.
int Specificity(std::string_view type, std::string_view subtype, std::string_view wantType,
                std::string_view wantSubtype) {
  if (type == "*") return subtype == "*" ? 1 : 0;
  if (!EqualsIgnoringCase(type, wantType)) return 0;
  if (subtype == "*") return 2;
  return EqualsIgnoringCase(subtype, wantSubtype) ? 3 : 0;
}

// The q a type gets: that of the most specific range that matches it, the
// highest where several are as specific; 0 where none matches.
struct Ranking {
  int specificity = 0;
  int quality = 0;
  void Offer(int rangeSpecificity, int rangeQuality) {
    if (rangeSpecificity == 0 || rangeSpecificity < specificity) return;
    if (rangeSpecificity > specificity || rangeQuality > quality) quality = rangeQuality;
    specificity = rangeSpecificity;
  }
};

}  // namespace

bool PrefersJson(std::string_view accept) {
  Scanner scan{accept};
  Ranking json;
  Ranking html;
  for (;;) {
    scan.SkipBlanks();
    if (scan.AtEnd()) break;
    if (scan.Take(',')) continue;  // an empty element of the list
    const std::string_view type = scan.Token();
    if (type.empty() || !scan.Take('/')) return false;
    const std::string_view subtype = scan.Token();
    if (subtype.empty() || (type == "*" && subtype != "*")) return false;
    int quality = 1000;
    bool weighted = false;  // parameters after q are extensions, not the type's
    for (;;) {
      scan.SkipBlanks();
      if (!scan.Take(';')) break;
      scan.SkipBlanks();
      // An empty parameter ("a/b;", "a/b;;q=1") is allowed and means nothing.
      if (scan.AtEnd() || scan.Peek() == ';' || scan.Peek() == ',') continue;
      const std::string_view name = scan.Token();
      if (name.empty() || !scan.Take('=')) return false;
      if (!weighted && EqualsIgnoringCase(name, "q")) {
        quality = ReadQuality(scan.Token());
        if (quality < 0) return false;
        weighted = true;
      } else if (!scan.AtEnd() && scan.Peek() == '"') {
        if (!scan.QuotedString()) return false;
      } else if (scan.Token().empty()) {
        return false;
      }
    }
    if (!scan.AtEnd() && !scan.Take(',')) return false;
    json.Offer(Specificity(type, subtype, "application", "json"), quality);
    html.Offer(Specificity(type, subtype, "text", "html"), quality);
  }
  // On equal q the more closely named type wins: "application/json, */*"
  // asks for JSON, and HTML stays the answer to a true tie. A q of 0 is
  // never a preference.
  if (json.quality != html.quality) return json.quality > html.quality;
  return json.quality > 0 && json.specificity > html.specificity;
}
