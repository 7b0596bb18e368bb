/*
 * Converts a recording position between typed text, JSON and debug text. Both JSON readers first
 * turn the kind name into its index in KINDS, then let value_for check the value and build the
 * matching alternative. Writing goes the other way, from the variant's index to a name. The
 * alternatives of Variant, the KINDS and SHOWN arrays and the case numbers in value_for must
 * therefore keep one common order.
 */
#include "proto/since.h"

#include "base/digits.h"
#include "base/utf8.h"
#include "proto/fields.h"

namespace zarv_proto {

namespace {

using json::JsonError;
using json::JsonResult;
using json::Value;

constexpr std::string_view EXPECTING = "adjacently tagged enum Since";

// The value beside a kind (null for head and start, which may also have none).
JsonResult<Since> value_for(size_t kind, const Value* v) {
  // The kind is an index into KINDS. Only kinds 2 and 3 accept a null pointer; the other cases
  // dereference v at once, so callers must have a value for them.
  switch (kind) {
    case 0: {
      auto r = detail::read_unsigned(*v, UINT64_MAX, "u64");
      if (!r) return std::unexpected(std::move(r.error()));
      return Since(Since::Cursor{*r});
    }
    case 1: {
      // The 32-bit limit is given to the reader so that the narrowing cast below loses nothing.
      auto r = detail::read_unsigned(*v, UINT32_MAX, "u32");
      if (!r) return std::unexpected(std::move(r.error()));
      return Since(Since::TailLines{static_cast<uint32_t>(*r)});
    }
    case 2:
    case 3:
      if (v && !v->is_null())
        return std::unexpected(json::invalid_type(*v, kind == 2 ? "unit variant Since::Head" : "unit variant Since::Start"));
      return kind == 2 ? Since(Since::Head{}) : Since(Since::Start{});
    default: {
      auto r = detail::read_unsigned(*v, UINT64_MAX, "u64");
      if (!r) return std::unexpected(std::move(r.error()));
      return Since(Since::AgoMs{*r});
    }
  }
}

// Accepts the two keys in either order, skips unknown keys and rejects a repeated "kind" or
// "value".
JsonResult<Since> read_object(json::Object& obj) {
  std::optional<size_t> kind;
  const Value* held = nullptr;  // a "value" met before "kind"
  std::optional<Since> result;
  bool have_value = false;
  for (auto& [k, v] : obj) {
    if (k == "kind") {
      if (kind) return std::unexpected(json::duplicate_field("kind"));
      auto r = detail::read_name_value(v, Since::KINDS);
      if (!r) return std::unexpected(std::move(r.error()));
      kind = *r;
      // The value came first and could not be checked without its kind. The pointer is still good
      // because obj is not changed during the loop.
      if (held) {
        auto s = value_for(*kind, held);
        if (!s) return s;
        result = std::move(*s);
      }
    } else if (k == "value") {
      if (have_value) return std::unexpected(json::duplicate_field("value"));
      have_value = true;
      if (!kind) {
        held = &v;
      } else {
        auto s = value_for(*kind, &v);
        if (!s) return s;
        result = std::move(*s);
      }
    }
  }
  if (!kind) return std::unexpected(json::missing_field("kind"));
  if (result) return std::move(*result);
  // Head and start may stand alone, so {"kind":"head"} succeeds here, while {"kind":"cursor"} goes
  // on to the missing value error.
  if (*kind == 2 || *kind == 3) return value_for(*kind, nullptr);
  return std::unexpected(json::missing_field("value"));
}

JsonResult<Since> read_list(json::Array& arr) {
  if (arr.empty()) return std::unexpected(json::invalid_length(0, EXPECTING));
  auto kind = detail::read_variant_identifier(arr[0], Since::KINDS);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The list form needs its second element even for head and start: ["head"] fails with length 1,
  // while ["head",null] is accepted.
  if (arr.size() < 2) return std::unexpected(json::invalid_length(1, EXPECTING));
  auto s = value_for(*kind, &arr[1]);
  if (!s) return s;
  // Checked after the value, so a list with both a bad value and extra elements reports the bad
  // value.
  if (arr.size() > 2) return std::unexpected(json::invalid_length(arr.size(), json::elements_in_sequence(2)));
  return s;
}

bool parse_u64(std::string_view digits, uint64_t& out) {
  auto n = zarv_base::parse_digits<uint64_t>(digits);
  if (n) out = *n;
  return n.has_value();
}

}  // namespace

std::expected<Since, std::string> Since::parse(std::string_view text) {
  auto bad = [&] {
    return std::unexpected("bad position `" + std::string(text) + "` (try 10m, 30s, start, now, c:1234, 50l)");
  };
  std::string_view t = zarv_base::trim(text);
  if (t == "now" || t == "head") return Since(Head{});
  if (t == "start") return Since(Start{});
  if (t.starts_with("c:")) {
    std::string_view rest = t.substr(2);
    if (rest.starts_with("+")) rest.remove_prefix(1);
    uint64_t n;
    if (!parse_u64(rest, n)) return bad();
    return Since(Cursor{n});
  }
  // The words and the c: form were matched before this, so the ignored minus helps only amounts
  // with a unit: "-10m" equals "10m", but "-now" is an error.
  if (t.starts_with("-")) t.remove_prefix(1);
  size_t split = 0;
  while (split < t.size() && t[split] >= '0' && t[split] <= '9') ++split;
  // The unit is whatever follows the leading digits and must match exactly, so "10", "10 m" and
  // "10M" are errors.
  std::string_view number = t.substr(0, split), unit = t.substr(split);
  uint64_t n;
  if (!parse_u64(number, n)) return bad();
  uint64_t mult;
  if (unit == "ms")
    mult = 1;
  else if (unit == "s")
    mult = 1000;
  else if (unit == "m")
    mult = 60'000;
  else if (unit == "h")
    mult = 3'600'000;
  else if (unit == "d")
    mult = 86'400'000;
  else if (unit == "l") {
    // A line count has 32 bits; without this check 4294967296l would wrap to 0 lines.
    if (n > UINT32_MAX) return bad();
    return Since(TailLines{static_cast<uint32_t>(n)});
  } else
    return bad();
  uint64_t ms;
  // "10m" becomes 10 * 60000 = 600000 ms. The product can exceed 64 bits although the number
  // itself fits: 213503982334d is the largest day count accepted.
  if (__builtin_mul_overflow(n, mult, &ms)) return bad();
  return Since(AgoMs{ms});
}

void Since::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("kind");
  w.string(KINDS[value.index()]);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<V, Head> && !std::is_same_v<V, Start>) {
          w.key("value");
          w.u64(v.value);
        }
      },
      value);
  w.end_object();
}

std::string Since::to_json() const {
  std::string out;
  json::Writer w(out);
  to_json(w);
  return out;
}

JsonResult<Since> Since::from_json(Value v) {
  if (auto* o = v.as_object()) return read_object(*o);
  if (auto* a = v.as_array()) return read_list(*a);
  return std::unexpected(json::invalid_type(v, EXPECTING));
}

void Since::debug(std::string& out) const {
  static constexpr std::string_view SHOWN[] = {"Cursor", "TailLines", "Head", "Start", "AgoMs"};
  out += SHOWN[value.index()];
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<V, Head> && !std::is_same_v<V, Start>) {
          out += '(';
          out += std::to_string(v.value);
          out += ')';
        }
      },
      value);
}

std::string Since::debug() const {
  std::string out;
  debug(out);
  return out;
}

}  // namespace zarv_proto
