#pragma once
// A typed reader over a toml++ document that refuses what a record does not know, with the
// configuration's fixed texts ("unknown field `k`, expected one of ...", "invalid type: ...",
// "invalid value: ...", "missing field `k`", "unknown variant `w`, expected ..."), and frames
// every refusal with its place in the file. toml++ keeps tables as sorted maps, so entries are
// visited by their position in the file: the first fault met is the one reported.
//
// Internal to the configuration reader: include it only from .cpp files.
#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv_daemon::config::toml_reader {

// A refusal and where it is in the text.
struct Fault {
  std::string message;
  std::optional<toml::source_region> where;
  // The text is no TOML document; otherwise the document does not fit the configuration.
  bool syntax = false;
};

template <class T>
using Read = std::expected<T, Fault>;
using Unexpected = std::unexpected<Fault>;

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

// What a value is, as the type messages name it: "integer `5`", "floating point `1.5`",
// "boolean `true`", "string \"x\"", "sequence", "map".
std::string found(const toml::node& node);

Fault invalid_type(const toml::node& node, std::string_view wanted);
Fault unknown_field(const toml::key& key, std::span<const std::string_view> keys);
Fault missing_field(std::string_view key, const toml::node& table);

// The entries of a table in the order their keys first appear in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table);

// A table, or "invalid type: ..., expected {wanted}" ("struct X" or "a map").
Read<const toml::table*> table(const toml::node& node, std::string_view wanted);
Read<std::string> string(const toml::node& node);
Read<bool> boolean(const toml::node& node);
Read<std::vector<std::string>> strings(const toml::node& node);
Read<int64_t> integer(const toml::node& node, std::string_view type_name, int64_t max);

template <class U>
Read<U> unsigned_int(const toml::node& node, std::string_view type_name) {
  auto v = integer(node, type_name, static_cast<int64_t>(std::numeric_limits<U>::max()));
  if (!v) return Unexpected(std::move(v.error()));
  return static_cast<U>(*v);
}

// A word of a fixed list: any other text is "unknown variant `w`, expected ...".
Read<size_t> word(const toml::node& node, std::span<const std::string_view> words);

// Reads a record: `field(name, node)` for each entry in file order, an unknown key ending the
// reading; then the first of `required` that was not seen is a missing field.
template <class F>
std::optional<Fault> each_field(const toml::table& t, std::span<const std::string_view> keys, F&& field,
                                std::span<const std::string_view> required = {}) {
  for (auto [key, value] : in_file_order(t)) {
    bool known = false;
    for (auto k : keys) known |= (k == key->str());
    if (!known) return unknown_field(*key, keys);
    if (auto fault = field(key->str(), *value)) return fault;
  }
  for (auto r : required) {
    if (!t.contains(r)) return missing_field(r, t);
  }
  return std::nullopt;
}

// The refusal as shown to people: "TOML parse error at line L, column C", the line of the
// text with a mark under the place, then the message. Without a place, the message alone.
std::string render(const Fault& fault, std::string_view text);

// Parses a TOML document; a syntax fault carries toml++'s description and place.
Read<toml::table> parse_document(std::string_view text);

}  // namespace zarv_daemon::config::toml_reader
