// The benchmarks' form text, from a fixed-seed generator.
#include "form_text.h"

#include <cstdint>
#include <string>

namespace {

// xorshift64: small, fast and the same everywhere.
struct Generator {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  std::uint32_t Next(std::uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>((state >> 32) % bound);
  }
};

constexpr char kPlainCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
constexpr char kHexDigits[] = "0123456789ABCDEFabcdef";

void AppendPlain(std::string& text, Generator& g) {
  text.push_back(kPlainCharacters[g.Next(sizeof kPlainCharacters - 1)]);
}

void AppendEscape(std::string& text, Generator& g) {
  text.push_back('%');
  text.push_back(kHexDigits[g.Next(sizeof kHexDigits - 1)]);
  text.push_back(kHexDigits[g.Next(sizeof kHexDigits - 1)]);
}

// Appends one unit of a value; never more than three bytes.
void AppendUnit(std::string& text, FormMix mix, Generator& g) {
  switch (mix) {
    case FormMix::kPlain: AppendPlain(text, g); break;
    case FormMix::kPlusHeavy:
      if (text.empty() || text.back() != '+') text.push_back('+');
      else AppendPlain(text, g);
      break;
    case FormMix::kEscapeDense: AppendEscape(text, g); break;
    case FormMix::kTypical: {
      // 10 % escapes and 7 % plus signs of the units: 31 % of the bytes.
      std::uint32_t r = g.Next(100);
      if (r < 10) AppendEscape(text, g);
      else if (r < 17) text.push_back('+');
      else AppendPlain(text, g);
      break;
    }
  }
}

// Fills value up to exactly size bytes; an escape that would not fit is
// replaced by plain characters.
void AppendValue(std::string& text, std::size_t size, FormMix mix, Generator& g) {
  const std::size_t end = text.size() + size;
  while (text.size() < end) {
    std::size_t before = text.size();
    AppendUnit(text, mix, g);
    if (text.size() > end) {
      text.resize(before);
      while (text.size() < end) AppendPlain(text, g);
    }
  }
}

}  // namespace

std::string MakeValueText(std::size_t size, FormMix mix) {
  Generator g;
  std::string text;
  text.reserve(size);
  AppendValue(text, size, mix, g);
  return text;
}

std::string MakeFormText(std::size_t size, FormMix mix, std::size_t pair_size) {
  Generator g;
  std::string text;
  text.reserve(size);
  for (std::size_t pair = 0; text.size() < size; ++pair) {
    if (pair > 0) text.push_back('&');
    std::string name = "field" + std::to_string(pair) + "=";
    std::size_t left = size - text.size();
    if (left <= name.size()) {
      text.append(name, 0, left);  // a last pair too short for its name: a bare name
      break;
    }
    text.append(name);
    left -= name.size();
    std::size_t value_size = pair_size > name.size() + 1 ? pair_size - name.size() - 1 : 1;
    AppendValue(text, value_size < left ? value_size : left, mix, g);
  }
  return text;
}
