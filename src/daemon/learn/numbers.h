#pragma once
// Numbers read out of console lines. Nothing fails: a number that cannot be read gives the
// caller's default.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/digits.h"
namespace zarv_daemon::learn {

// Hexadecimal digits as an unsigned 64-bit value; nullopt when empty, not hexadecimal, or
// too large.
inline std::optional<uint64_t> parse_hex_checked(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}
// The same, 0 when it cannot be read.
inline uint64_t parse_hex(std::string_view s) { return parse_hex_checked(s).value_or(0); }

// A decimal count of type U, with an optional leading "+"; nullopt when empty, when any other
// character is present, or when it does not fit.
template <class U>
std::optional<U> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return zarv_base::digits_value<U>(s);
}

}  // namespace zarv_daemon::learn
