// Deterministic form-encoded text for the benchmarks: the same bytes on
// every machine and every run, so figures can be compared.
#pragma once

#include <cstddef>
#include <string>

// How the characters of a value are drawn.
enum class FormMix {
  kPlain,        // letters and digits only
  kPlusHeavy,    // every other character a plus sign
  kEscapeDense,  // nothing but %XX escapes
  kTypical,      // about 30 % of the bytes in %XX escapes and plus signs
};

// Text of exactly size bytes: name=value pairs joined by '&', each pair
// about pair_size bytes long, values drawn by mix.
std::string MakeFormText(std::size_t size, FormMix mix, std::size_t pair_size);

// One value of exactly size bytes drawn by mix, with no '=' or '&'.
std::string MakeValueText(std::size_t size, FormMix mix);

// The pair size of the typical request body: a 32 MiB body in about 4,000
// fields.
constexpr std::size_t kTypicalPairSize = 8 * 1024;
