#pragma once
// The checks every command's options share, as CLI11 validators: what CLI11 would accept
// too loosely on its own (octal or signed numbers, empty list items, invalid UTF-8).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace zarv::cli {

// Plain decimal digits from 0 to 4294967295; leading zeros are digits, never an octal prefix.
std::optional<uint32_t> parse_u32(std::string_view s);

const CLI::Validator& utf8_text();
const CLI::Validator& u32_number();
// Exactly one Unicode scalar (for --ctrl).
const CLI::Validator& one_char();
// A comma-separated list of non-empty UTF-8 items.
const CLI::Validator& comma_list();

// The items of a list value that `comma_list` accepted.
std::vector<std::string> split_list(std::string_view value);

}  // namespace zarv::cli
