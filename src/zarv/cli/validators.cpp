/*
 * Checks option values for CLI11 and holds the two parsing helpers behind those checks. Each
 * validator is a static built on first use and returned by reference; its function gives back an
 * empty string to accept a value or the message to refuse it, and leaves the text unchanged. The
 * caller still has to convert an accepted value, with parse_u32 or split_list.
 */
#include "zarv/cli/validators.h"

#include "base/digits.h"
#include "base/utf8.h"

namespace zarv::cli {

std::optional<uint32_t> parse_u32(std::string_view s) {
  return zarv_base::digits_value<uint32_t>(s);
}

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return zarv_base::is_valid_utf8(s) ? std::string() : "the value is not valid UTF-8";
      },
      "");
  return v;
}

const CLI::Validator& u32_number() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        if (parse_u32(s)) return {};
        return "'" + zarv_base::lossy_utf8(s) + "' is not a whole number from 0 to 4294967295";
      },
      "");
  return v;
}

const CLI::Validator& one_char() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        // Validity is tested first, so characters are counted only in well-formed text.
        if (zarv_base::is_valid_utf8(s) && zarv_base::count_chars(s) == 1) return {};
        return "'" + zarv_base::lossy_utf8(s) + "' is not exactly one character";
      },
      "");
  return v;
}

// CLI11's own splitting drops empty items, so `a,,b` would quietly mean `a,b`; the list is
// split here instead and an empty item refused.
const CLI::Validator& comma_list() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        if (!zarv_base::is_valid_utf8(s)) return "the value is not valid UTF-8";
        for (const std::string& item : split_list(s))
          if (item.empty())
            return "'" + s + "' has an empty item; separate the names with single commas";
        return {};
      },
      "");
  return v;
}

// Keeps empty items, which comma_list relies on: `a,,b` gives three items, the second empty, and
// an empty value gives one empty item.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    size_t comma = value.find(',');
    items.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace zarv::cli
