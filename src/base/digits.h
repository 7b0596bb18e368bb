#pragma once
// Reading a decimal number that a person, a file name or a peer wrote: ASCII digits only.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

namespace zarv_base {

// Why a text is not a number; callers turn it into their own words.
enum class DigitsError {
  Empty,       // no character at all
  NotADigit,   // a character other than 0-9 (a sign, a blank, a point) before any overflow
  TooLarge,    // the digits do not fit the type
  OutOfRange,  // a number of the type, outside the bounds the caller gave
};

// One or more ASCII digits and nothing else, read left to right: the first character that is
// not a digit, or the first digit that overflows T, decides the error. Leading zeros are
// accepted (a caller that wants one spelling per number refuses them itself). The value must
// then lie within [min, max].
template <std::unsigned_integral T>
constexpr std::expected<T, DigitsError> parse_digits(std::string_view text, T min = 0,
                                                     T max = std::numeric_limits<T>::max()) {
  if (text.empty()) return std::unexpected(DigitsError::Empty);
  T v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DigitsError::NotADigit);
    T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::unexpected(DigitsError::TooLarge);
    v = static_cast<T>(v * 10 + d);
  }
  if (v < min || v > max) return std::unexpected(DigitsError::OutOfRange);
  return v;
}

// The same, for callers that only need to know whether it was a number.
template <std::unsigned_integral T>
constexpr std::optional<T> digits_value(std::string_view text, T min = 0, T max = std::numeric_limits<T>::max()) {
  auto v = parse_digits<T>(text, min, max);
  return v ? std::optional<T>(*v) : std::nullopt;
}

}  // namespace zarv_base
