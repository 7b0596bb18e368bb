/*
 * Does the non-template work of the field engine: range-checked numbers, single characters, enum
 * names and the splitting of tagged values. The templates in the header call these functions and
 * cast or build the final type themselves. Errors come back as values, and they tell a wrong JSON
 * type from a right type with an unusable value. A tagged value goes through split_tag first; its
 * rest then goes to a record reader or, for a variant without fields, to read_unit_variant.
 */
#include "proto/fields.h"

#include "base/utf8.h"

namespace zarv_proto::detail {

void debug_string(std::string& out, std::string_view s) { zarv_base::append_debug_quoted(out, s); }

void debug_char(std::string& out, char32_t c) {
  // A character between single quotes; the single quote is escaped, the double quote is not.
  std::string enc;
  zarv_base::append_utf8(enc, c);
  std::string quoted = zarv_base::debug_quote(enc);  // "\"...\""
  std::string_view inner(quoted.data() + 1, quoted.size() - 2);
  out += '\'';
  // The quoting was done for double quotes, so a lone double quote arrives here with a backslash
  // before it and goes out bare.
  if (inner == "\\\"")
    out += '"';
  else if (c == U'\'')
    out += "\\'";
  else
    out += inner;
  out += '\'';
}

// For example "struct Ticket with 8 elements"; n == 1 takes the singular.
std::string list_expecting(std::string_view expecting, size_t n) {
  std::string s(expecting);
  s += n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements";
  return s;
}

JsonResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected) {
  if (auto* u = v.as_u64()) {
    if (*u <= max) return *u;
    return std::unexpected(json::invalid_value(v, expected));
  }
  // An integer below the unsigned range, such as -1, is reported as a bad value, not as a bad
  // type.
  if (v.as_i64()) return std::unexpected(json::invalid_value(v, expected));
  return std::unexpected(json::invalid_type(v, expected));
}

JsonResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expected) {
  if (auto* u = v.as_u64()) {
    // Compared as unsigned, so a number above INT64_MAX cannot wrap to a negative and pass. This
    // needs max to be non-negative. For i32, 3000000000 exceeds 2147483647 and is refused.
    if (*u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(*u);
    return std::unexpected(json::invalid_value(v, expected));
  }
  if (auto* i = v.as_i64()) {
    if (*i >= min && *i <= max) return *i;
    return std::unexpected(json::invalid_value(v, expected));
  }
  return std::unexpected(json::invalid_type(v, expected));
}

JsonResult<char32_t> Codec<char32_t>::read(Value&& v) {
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(json::invalid_type(v, "a character"));
  size_t pos = 0;
  auto c = zarv_base::decode_one(*s, pos);
  // The whole string must be used up: after the first character of "ab" pos is 1, not 2, so the
  // value is refused.
  if (!c || pos != s->size()) return std::unexpected(json::invalid_value(v, "a character"));
  return *c;
}

void Codec<char32_t>::write(Writer& w, char32_t c) {
  std::string enc;
  zarv_base::append_utf8(enc, c);
  w.string(enc);
}

JsonResult<size_t> read_variant_identifier(const Value& v, std::span<const std::string_view> names) {
  if (auto* s = v.as_string()) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == *s) return i;
    return std::unexpected(json::unknown_variant(*s, names));
  }
  if (auto* u = v.as_u64()) {
    // With three names the indexes 0 to 2 pass and 3 is refused.
    if (*u < names.size()) return static_cast<size_t>(*u);
    return std::unexpected(
        json::invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return std::unexpected(json::invalid_type(v, "variant identifier"));
}

JsonResult<size_t> read_name_value(const Value& v, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> JsonResult<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(json::unknown_variant(name, names));
  };
  if (auto* s = v.as_string()) return lookup(*s);
  if (auto* o = v.as_object()) {
    if (o->size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    // The name is looked up before its value is checked, so an unknown name is reported first even
    // beside a bad value. {"linux":null} and {"linux":{}} both read like "linux".
    auto r = lookup((*o)[0].first);
    if (!r) return r;
    const Value& inner = (*o)[0].second;
    bool unit = inner.is_null() || (inner.as_object() && inner.as_object()->empty());
    if (!unit) return std::unexpected(json::invalid_type(inner, "unit"));
    return r;
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
}

JsonResult<Split> split_tag(Value v, std::string_view tag_key, std::span<const std::string_view> names,
                            std::string_view type_name) {
  Split out;
  if (auto* obj = v.as_object()) {
    json::Object rest;
    bool have = false;
    // The loop does not stop at the tag, so the tag may stand anywhere and a second one is caught.
    // The other keys move on in their order, repeats included, and are left to the variant's
    // reader.
    for (auto& [k, val] : *obj) {
      if (k == tag_key) {
        if (have) return std::unexpected(json::duplicate_field(tag_key));
        auto r = read_variant_identifier(val, names);
        if (!r) return std::unexpected(std::move(r.error()));
        out.variant = *r;
        have = true;
        continue;
      }
      rest.emplace_back(std::move(k), std::move(val));
    }
    if (!have) return std::unexpected(json::missing_field(tag_key));
    out.rest.data = std::move(rest);
    return out;
  }
  if (auto* arr = v.as_array()) {
    if (arr->empty()) return std::unexpected(json::missing_field(tag_key));
    auto r = read_variant_identifier((*arr)[0], names);
    if (!r) return std::unexpected(std::move(r.error()));
    out.variant = *r;
    // For Mode, ["delegated","a",60] gives variant 2 and the rest ["a",60]. A list holding just
    // the tag leaves an empty rest, which read_unit_variant accepts.
    json::Array rest(std::make_move_iterator(arr->begin() + 1), std::make_move_iterator(arr->end()));
    out.rest.data = std::move(rest);
    return out;
  }
  return std::unexpected(json::invalid_type(v, "internally tagged enum " + std::string(type_name)));
}

std::optional<JsonError> read_unit_variant(const Value& rest, std::string_view type_name,
                                           std::string_view variant_name) {
  // Keys left in the object are ignored, as read_fields does with unknown keys; nullopt means
  // accepted.
  if (rest.is_object()) return std::nullopt;
  if (auto* arr = rest.as_array()) {
    if (arr->empty()) return std::nullopt;
    return json::invalid_length(arr->size(), json::elements_in_sequence(0));
  }
  return json::invalid_type(rest, "unit variant " + std::string(type_name) + "::" + std::string(variant_name));
}

}  // namespace zarv_proto::detail
