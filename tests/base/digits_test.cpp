/*
 * Checks what parse_digits accepts and which error it gives when a text has more than one fault.
 * The local read() turns a value or an error into a string, so a single table row can state the
 * outcome for three integer widths. A second test adds a minimum and maximum, and static_asserts
 * there require the parser to work at compile time.
 */
#include "base/digits.h"

#include <gtest/gtest.h>

#include <string>

using zarv_base::DigitsError;
using zarv_base::parse_digits;

namespace {

// The value read, or the error's name.
template <class T>
std::string read(std::string_view text, T min = 0, T max = std::numeric_limits<T>::max()) {
  // With the default bounds, 0 and the largest T, a value that fits the type is also in range, so
  // "out of range" needs bounds from the caller.
  auto v = parse_digits<T>(text, min, max);
  if (v) return std::to_string(*v);
  switch (v.error()) {
    case DigitsError::Empty: return "empty";
    case DigitsError::NotADigit: return "not a digit";
    case DigitsError::TooLarge: return "too large";
    case DigitsError::OutOfRange: return "out of range";
  }
  // Reached only when the error is none of the four enumerators. No row expects "?", so such a
  // value fails the test.
  return "?";
}

}  // namespace

TEST(Digits, ReadsDigitsOnlyAndRefusesOverflow) {
  struct Row {
    // A std::string and not a char pointer, so that the row with an embedded NUL keeps its second
    // byte. A pointer would end at "5" and read as a valid number.
    std::string text;
    std::string u64, u32, u16;
  };
  // The limit is on the value, not the length: leading zeros are free, so the 34-character row
  // still gives 4294967295. 65536 is one past the uint16_t maximum and fails in that column alone.
  const Row rows[] = {
      {"0", "0", "0", "0"},
      {"007", "7", "7", "7"},
      {"65535", "65535", "65535", "65535"},
      {"65536", "65536", "65536", "too large"},
      {"4294967295", "4294967295", "4294967295", "too large"},
      {"4294967296", "4294967296", "too large", "too large"},
      {"0000000000000000000000004294967295", "4294967295", "4294967295", "too large"},
      {"18446744073709551615", "18446744073709551615", "too large", "too large"},
      {"18446744073709551616", "too large", "too large", "too large"},
      {"99999999999999999999999", "too large", "too large", "too large"},
      {"", "empty", "empty", "empty"},
      {"+5", "not a digit", "not a digit", "not a digit"},
      {"-5", "not a digit", "not a digit", "not a digit"},
      {" 5", "not a digit", "not a digit", "not a digit"},
      {"5 ", "not a digit", "not a digit", "not a digit"},
      {"5.0", "not a digit", "not a digit", "not a digit"},
      {"0x10", "not a digit", "not a digit", "not a digit"},
      {"1e3", "not a digit", "not a digit", "not a digit"},
      {std::string("5\0", 2), "not a digit", "not a digit", "not a digit"},
      {"\xd9\xa3", "not a digit", "not a digit", "not a digit"},  // ARABIC-INDIC DIGIT THREE
      // Read left to right: what comes first decides.
      {"x99999999999999999999999", "not a digit", "not a digit", "not a digit"},
      {"99999999999999999999999x", "too large", "too large", "too large"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(read<uint64_t>(r.text), r.u64) << r.text;
    EXPECT_EQ(read<uint32_t>(r.text), r.u32) << r.text;
    EXPECT_EQ(read<uint16_t>(r.text), r.u16) << r.text;
  }
}

TEST(Digits, Bounds) {
  struct Row {
    std::string text;
    uint32_t min, max;
    std::string expect;
  };
  // Both bounds are inclusive. 3601 fits uint32_t and fails the bound, while 99999999999 does not
  // fit the type and is too large before the bounds matter.
  const Row rows[] = {
      {"1", 1, 3600, "1"},          {"3600", 1, 3600, "3600"},           {"0", 1, 3600, "out of range"},
      {"3601", 1, 3600, "out of range"}, {"99999999999", 1, 3600, "too large"}, {"", 1, 3600, "empty"},
  };
  for (const Row& r : rows) EXPECT_EQ(read<uint32_t>(r.text, r.min, r.max), r.expect) << r.text;
  EXPECT_EQ(zarv_base::digits_value<uint32_t>("12"), std::optional<uint32_t>(12));
  // digits_value gives no reason for a failure: 12 is below the minimum 13, and the result is just
  // empty.
  EXPECT_EQ(zarv_base::digits_value<uint32_t>("12", 13), std::nullopt);
  static_assert(*parse_digits<uint8_t>("255") == 255);
  static_assert(!parse_digits<uint8_t>("256"));
}
