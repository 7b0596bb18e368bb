/*
 * Turns TOML text into a document, reads single values out of it by type, and words the refusal
 * when a value does not fit. parse_document comes first; the readers then take nodes of the table
 * it returned and give back either the value or a Fault with a message and the node's place.
 * Render later joins that Fault with the same text that was parsed, to show the line and a mark.
 * The functions share no state, but the pointers from table and in_file_order lead into the parsed
 * document, which must outlive them.
 */
#include "config/toml_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv_daemon::config::toml_reader {
namespace {

// A float as the type messages write it: the shortest text that reads back to the same
// value, never in exponent form, with ".0" added to a whole number; "inf", "-inf", "NaN".
std::string float_text(double v) {
  // NaN and the infinities leave early, because the test for a point below would turn them into
  // texts such as "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // In fixed form a double can need more than 300 characters, as 1e308 and 5e-324 do, and 512
  // bytes hold the longest. 3.0 is written as "3" and gains ".0"; 0.5 stays as it is.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// The column decides between keys on one line, as in an inline table: 4:3 comes before 4:12.
bool before(const toml::source_position& a, const toml::source_position& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

}  // namespace

std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + zarv_base::debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream s;
      node.visit([&](auto&& v) {
        // visit instantiates this lambda for the other node types too; the test limits the output
        // to the date and time types.
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>)
          s << v;
      });
      return fmt::format("datetime `{}`", s.str());
    }
    default:
      return "nothing";
  }
}

Fault invalid_type(const toml::node& node, std::string_view wanted) {
  return Fault{fmt::format("invalid type: {}, expected {}", found(node), wanted), node.source()};
}

Fault unknown_field(const toml::key& key, std::span<const std::string_view> keys) {
  return Fault{fmt::format("unknown field `{}`, expected {}", key.str(), expected_list(keys)), key.source()};
}

Fault missing_field(std::string_view key, const toml::node& table) {
  return Fault{fmt::format("missing field `{}`", key), table.source()};
}

std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  // Stable: keys without a recorded place (never from the parser) keep their map order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  return entries;
}

Read<const toml::table*> table(const toml::node& node, std::string_view wanted) {
  if (auto* t = node.as_table()) return t;
  return Unexpected(invalid_type(node, wanted));
}

Read<std::string> string(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  return Unexpected(invalid_type(node, "a string"));
}

Read<bool> boolean(const toml::node& node) {
  if (auto* b = node.as_boolean()) return b->get();
  return Unexpected(invalid_type(node, "a boolean"));
}

Read<std::vector<std::string>> strings(const toml::node& node) {
  auto* array = node.as_array();
  if (!array) return Unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& member : *array) {
    auto s = string(member);
    // The first member that is no string ends the reading, and the fault carries that member's
    // place, not the array's.
    if (!s) return Unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Read<int64_t> integer(const toml::node& node, std::string_view type_name, int64_t max) {
  auto* i = node.as_integer();
  if (!i) return Unexpected(invalid_type(node, type_name));
  int64_t v = i->get();
  // A number outside 0..max has the right type but a wrong value, hence the other message. With
  // max 65535, both -1 and 65536 end here, while a quoted "5" was refused above as a type.
  if (v < 0 || v > max) {
    return Unexpected(Fault{fmt::format("invalid value: integer `{}`, expected {}", v, type_name), node.source()});
  }
  return v;
}

// Gives the index of the match in `words`, so the caller's meaning depends on the order of its
// list. The comparison is exact, including case.
Read<size_t> word(const toml::node& node, std::span<const std::string_view> words) {
  auto* s = node.as_string();
  if (!s) {
    if (node.is_table()) return Unexpected(invalid_type(node, "a string"));
    return Unexpected(Fault{"wanted string or table", node.source()});
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == s->get()) return i;
  }
  return Unexpected(
      Fault{fmt::format("unknown variant `{}`, expected {}", s->get(), expected_list(words)), node.source()});
}

std::string render(const Fault& fault, std::string_view text) {
  if (!fault.where || fault.where->begin.line == 0) return fault.message;
  const auto& begin = fault.where->begin;
  const auto& end = fault.where->end;
  size_t line_number = begin.line;

  // The line of the fault (lines end at "\n"; a "\r" before it is not shown).
  std::string_view content = text;
  // Drops line_number - 1 lines from the front. If the text has fewer lines, the shown line is
  // empty and the message still appears.
  for (size_t n = 1; n < line_number; ++n) {
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) {
      content = {};
      break;
    }
    content.remove_prefix(nl + 1);
  }
  content = content.substr(0, content.find('\n'));
  if (content.ends_with('\r')) content.remove_suffix(1);

  size_t column = begin.column == 0 ? 1 : begin.column;
  size_t line_chars = zarv_base::count_chars(content);
  // Columns start at 1 and the end is exclusive: 3:8 to 3:12 gives four marks. A region that runs
  // on to later lines is marked to the end of its first line: ten characters from column 4 give
  // seven.
  size_t marks = 1;
  if (end.line == begin.line && end.column > begin.column) marks = end.column - begin.column;
  else if (end.line > begin.line && line_chars + 1 > column) marks = line_chars + 1 - column;
  // Marks do not run past the shown text, but a column just after its last character, as when
  // something is absent there, still gets one.
  if (column <= line_chars) marks = std::min(marks, line_chars + 1 - column);
  marks = std::max<size_t>(marks, 1);

  // As wide as the line number plus one space, so the bars line up; the text starts one space
  // after the bar, which is why `column` spaces put the first mark under its character.
  std::string gutter(std::to_string(line_number).size() + 1, ' ');
  std::string out = fmt::format("{} at line {}, column {}\n",
                                 fault.syntax ? "TOML parse error" : "invalid configuration", line_number, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line_number, content);
  out += gutter + "|" + std::string(column, ' ') + std::string(marks, '^') + "\n";
  out += fault.message;
  return out;
}

Read<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so it must be caught first or the place would be
    // lost.
    return Unexpected(Fault{std::string(e.description()), e.source(), true});
  } catch (const std::exception& e) {
    return Unexpected(Fault{e.what(), std::nullopt, true});
  }
}

}  // namespace zarv_daemon::config::toml_reader
