#pragma once
// The field-table engine behind every record, tagged value and message of the protocol.
// Internal to zarv_proto: included by its .cpp files only.
//
// A record (or a variant with fields) is described once by a specialization of Desc<R>:
// its shown name, its expecting text and a tuple of fields (JSON key, member, presence class,
// write rule, masked in the text form). From that one table come:
//   - key lookup (match_key), the object-form and list-form readers with the fixed error texts
//     and first-error order of the reading rule;
//   - the compact/indented writer (keys in declaration order);
//   - the one-line diagnostic text form ("Name { key: value, ... }").
// Value kinds are handled by Codec<T> (read / write / debug).
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json.h"

namespace zarv_proto::detail {

using json::JsonError;
using json::JsonResult;
using json::Value;
using json::Writer;

// ---------------------------------------------------------------------------------------------
// Text form helpers

void debug_string(std::string& out, std::string_view s);
void debug_char(std::string& out, char32_t c);
inline constexpr std::string_view MASKED = "<redacted>";

// ---------------------------------------------------------------------------------------------
// Name values and tags (non-template helpers, fields.cpp)

// A tag or list-form variant identifier read from a buffered value: a string naming a variant
// or an unsigned integer below names.size().
JsonResult<size_t> read_variant_identifier(const Value& v, std::span<const std::string_view> names);
// A plain-name value (Context, TxnStatus, Decision, the object-form kind of a position): a
// string, or an object with exactly one pair whose value is null or {}.
JsonResult<size_t> read_name_value(const Value& v, std::span<const std::string_view> names);

struct Split {
  size_t variant = 0;
  Value rest;
};
// Splits a nested tagged value (PortState, Mode, SendInput) into its variant and the rest.
JsonResult<Split> split_tag(Value v, std::string_view tag_key, std::span<const std::string_view> names,
                            std::string_view type_name);
// The rest of a variant without fields: any object; a list only when empty.
std::optional<JsonError> read_unit_variant(const Value& rest, std::string_view type_name,
                                           std::string_view variant_name);

// ---------------------------------------------------------------------------------------------
// Codecs

template <class T, class = void>
struct Codec {
  // Records and tagged values carry their own members.
  static JsonResult<T> read(Value&& v) { return T::from_json(std::move(v)); }
  static void write(Writer& w, const T& t) { t.to_json(w); }
  static void debug(std::string& out, const T& t) { t.debug(out); }
};

template <>
struct Codec<std::string> {
  static JsonResult<std::string> read(Value&& v) {
    if (auto* s = v.as_string()) return std::move(*s);
    return std::unexpected(json::invalid_type(v, "a string"));
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static void debug(std::string& out, const std::string& s) { debug_string(out, s); }
};

template <>
struct Codec<bool> {
  static JsonResult<bool> read(Value&& v) {
    if (auto* b = v.as_bool()) return *b;
    return std::unexpected(json::invalid_type(v, "a boolean"));
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static void debug(std::string& out, bool b) { out += b ? "true" : "false"; }
};

JsonResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected);
JsonResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expected);

template <class U, uint64_t Max, const char* Name>
struct UnsignedCodec {
  static JsonResult<U> read(Value&& v) {
    auto r = read_unsigned(v, Max, Name);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<U>(*r);
  }
  static void write(Writer& w, U n) { w.u64(n); }
  static void debug(std::string& out, U n) { out += std::to_string(n); }
};
inline constexpr char U16_NAME[] = "u16";
inline constexpr char U32_NAME[] = "u32";
inline constexpr char U64_NAME[] = "u64";
inline constexpr char USIZE_NAME[] = "usize";
template <>
struct Codec<uint16_t> : UnsignedCodec<uint16_t, UINT16_MAX, U16_NAME> {};
template <>
struct Codec<uint32_t> : UnsignedCodec<uint32_t, UINT32_MAX, U32_NAME> {};
template <>
struct Codec<uint64_t> : UnsignedCodec<uint64_t, UINT64_MAX, U64_NAME> {};
// A count: an unsigned machine word ("usize" in errors).
struct CountCodec : UnsignedCodec<uint64_t, UINT64_MAX, USIZE_NAME> {};

template <>
struct Codec<int32_t> {
  static JsonResult<int32_t> read(Value&& v) {
    auto r = read_signed(v, INT32_MIN, INT32_MAX, "i32");
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<int32_t>(*r);
  }
  static void write(Writer& w, int32_t n) { w.i64(n); }
  static void debug(std::string& out, int32_t n) { out += std::to_string(n); }
};

// One Unicode character, written as a one-character JSON string.
template <>
struct Codec<char32_t> {
  static JsonResult<char32_t> read(Value&& v);
  static void write(Writer& w, char32_t c);
  static void debug(std::string& out, char32_t c) { debug_char(out, c); }
};

template <class T>
struct Codec<std::optional<T>> {
  static JsonResult<std::optional<T>> read(Value&& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(std::move(v));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::write(w, *o);
    else
      w.null();
  }
  static void debug(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *o);
    out += ')';
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static JsonResult<std::vector<T>> read(Value&& v) {
    auto* arr = v.as_array();
    if (!arr) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(arr->size());
    for (Value& e : *arr) {
      auto r = Codec<T>::read(std::move(e));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

// A map keyed by text: written in ascending byte order; a key repeated in the input keeps the
// later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static JsonResult<std::map<std::string, T>> read(Value&& v) {
    auto* obj = v.as_object();
    if (!obj) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto& [k, e] : *obj) {
      auto r = Codec<T>::read(std::move(e));
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(std::move(k), std::move(*r));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out += ", ";
      first = false;
      debug_string(out, k);
      out += ": ";
      Codec<T>::debug(out, e);
    }
    out += '}';
  }
};

// Plain-name enums (Context, TxnStatus, Decision) provide, found by ADL:
//   std::span<const std::string_view> wire_names(E);   // snake_case names in variant order
//   std::span<const std::string_view> shown_names(E);  // CamelCase names
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static JsonResult<E> read(Value&& v) {
    auto r = read_name_value(v, wire_names(E{}));
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<E>(*r);
  }
  static void write(Writer& w, E e) { w.string(wire_names(E{})[static_cast<size_t>(e)]); }
  static void debug(std::string& out, E e) { out += shown_names(E{})[static_cast<size_t>(e)]; }
};

// ---------------------------------------------------------------------------------------------
// Field tables

enum class Presence : uint8_t { Required, Optional, Defaulted };

template <class R, class M, class C>
struct Field {
  using Record = R;
  using Member = M;
  using Codec = C;
  std::string_view key;
  M R::*member;
  Presence presence;
  bool skip_if_none = false;   // optional left out of the JSON when absent
  bool skip_if_false = false;  // bool left out of the JSON when false
  bool masked = false;         // never shown in the text form
  // Added after the record's first form: read from the object form only (the list form keeps
  // its length), and left out of the JSON and the text form while it holds its default, so a
  // record that does not use it reads and shows exactly as before.
  bool later = false;

  constexpr Field omit_none() const {
    Field f = *this;
    f.skip_if_none = true;
    return f;
  }
  constexpr Field omit_false() const {
    Field f = *this;
    f.skip_if_false = true;
    return f;
  }
  constexpr Field mask() const {
    Field f = *this;
    f.masked = true;
    return f;
  }
  constexpr Field added_later() const {
    Field f = *this;
    f.later = true;
    f.skip_if_none = true;
    f.skip_if_false = true;
    return f;
  }
};

template <class C = void, class R, class M>
constexpr auto req(std::string_view key, M R::*m) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Cd>{key, m, Presence::Required};
}
template <class C = void, class R, class M>
constexpr auto opt(std::string_view key, M R::*m) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Cd>{key, m, Presence::Optional};
}
template <class C = void, class R, class M>
constexpr auto def(std::string_view key, M R::*m) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Cd>{key, m, Presence::Defaulted};
}

// Specialized per record / variant:
//   static constexpr std::string_view name;       // shown name ("PortInfo", "Search")
//   static constexpr std::string_view expecting;  // "struct PortInfo", "struct variant Request::Search"
//   static constexpr auto fields = std::make_tuple(req(...), ...);
template <class R>
struct Desc;

template <class R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Desc<R>::fields)>>;
}

std::string list_expecting(std::string_view expecting, size_t n);

template <class R, size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
  return {std::get<I>(Desc<R>::fields).key...};
}
template <class R>
inline constexpr auto field_keys = keys_of<R>(std::make_index_sequence<field_count<R>()>());

// The field a key names (byte for byte), or field_count<R>() for any other key.
template <class R>
size_t match_key(std::string_view key) {
  constexpr auto& keys = field_keys<R>;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return keys.size();
}

template <class F>
std::optional<JsonError> read_one(const F& f, typename F::Record& r, Value&& v) {
  auto res = F::Codec::read(std::move(v));
  if (!res) return std::move(res.error());
  r.*(f.member) = std::move(*res);
  return std::nullopt;
}

template <class R, size_t... I>
std::optional<JsonError> read_at(size_t idx, R& r, Value&& v, std::index_sequence<I...>) {
  std::optional<JsonError> err;
  (void)((idx == I ? (err = read_one(std::get<I>(Desc<R>::fields), r, std::move(v)), true) : false) || ...);
  return err;
}

template <class R, size_t... I>
constexpr std::array<Presence, sizeof...(I)> presences_of(std::index_sequence<I...>) {
  return {std::get<I>(Desc<R>::fields).presence...};
}

template <class R, size_t... I>
constexpr std::array<bool, sizeof...(I)> later_of(std::index_sequence<I...>) {
  return {std::get<I>(Desc<R>::fields).later...};
}

// How many fields the list form of R holds: those of its first form.
template <class R>
constexpr size_t list_count() {
  constexpr auto later = later_of<R>(std::make_index_sequence<field_count<R>()>());
  size_t n = 0;
  for (bool l : later) n += l ? 0 : 1;
  return n;
}

// Reads the fields of R from an object or a list into `out` (which holds the defaults).
template <class R>
std::optional<JsonError> read_fields(Value&& v, R& out) {
  constexpr size_t N = field_count<R>();
  constexpr auto seq = std::make_index_sequence<N>();
  constexpr auto presence = presences_of<R>(seq);
  if (auto* obj = v.as_object()) {
    std::bitset<N == 0 ? 1 : N> set;
    for (auto& [k, val] : *obj) {
      size_t idx = match_key<R>(k);
      if (idx >= N) continue;
      if (set[idx]) return json::duplicate_field(k);
      set[idx] = true;
      if (auto e = read_at<R>(idx, out, std::move(val), seq)) return e;
    }
    for (size_t i = 0; i < N; ++i)
      if (!set[i] && presence[i] == Presence::Required) return json::missing_field(field_keys<R>[i]);
    return std::nullopt;
  }
  if (auto* arr = v.as_array()) {
    constexpr auto later = later_of<R>(seq);
    constexpr size_t L = list_count<R>();
    size_t pos = 0;
    for (size_t i = 0; i < N; ++i) {
      if (later[i]) continue;
      if (pos < arr->size()) {
        if (auto e = read_at<R>(i, out, std::move((*arr)[pos++]), seq)) return e;
      } else if (presence[i] != Presence::Defaulted) {
        return json::invalid_length(i, list_expecting(Desc<R>::expecting, L));
      }
    }
    if (pos < arr->size()) return json::invalid_length(arr->size(), json::elements_in_sequence(L));
    return std::nullopt;
  }
  return json::invalid_type(v, Desc<R>::expecting);
}

template <class R>
JsonResult<R> read_record(Value v) {
  R out{};
  if (auto e = read_fields(std::move(v), out)) return std::unexpected(std::move(*e));
  return out;
}

template <class T>
bool is_none(const T&) {
  return false;
}
template <class T>
bool is_none(const std::optional<T>& o) {
  return !o.has_value();
}

template <class F>
void write_one(Writer& w, const F& f, const typename F::Record& r) {
  const auto& m = r.*(f.member);
  if (f.skip_if_none && is_none(m)) return;
  if constexpr (std::is_same_v<typename F::Member, bool>)
    if (f.skip_if_false && !m) return;
  w.key(f.key);
  F::Codec::write(w, m);
}

// The pairs of R, in declaration order (no braces).
template <class R>
void write_fields(Writer& w, const R& r) {
  std::apply([&](const auto&... f) { (write_one(w, f, r), ...); }, Desc<R>::fields);
}
template <class R>
void write_record(Writer& w, const R& r) {
  w.begin_object();
  write_fields(w, r);
  w.end_object();
}

template <class F>
void debug_one(std::string& out, const F& f, const typename F::Record& r, bool& first) {
  if (f.later) {
    const auto& m = r.*(f.member);
    if (is_none(m)) return;
    if constexpr (std::is_same_v<typename F::Member, bool>)
      if (!m) return;
  }
  out += first ? " " : ", ";
  first = false;
  out += f.key;
  out += ": ";
  if (f.masked)
    out += MASKED;
  else
    F::Codec::debug(out, r.*(f.member));
}

// "Name { a: 1, b: \"x\" }", or the bare name when R has no fields.
template <class R>
void debug_record(std::string& out, const R& r) {
  out += Desc<R>::name;
  if constexpr (field_count<R>() > 0) {
    out += " {";
    bool first = true;
    std::apply([&](const auto&... f) { (debug_one(out, f, r, first), ...); }, Desc<R>::fields);
    out += " }";
  }
}

// ---------------------------------------------------------------------------------------------
// Tagged values: T holds `Variant value` (a std::variant of structs described by Desc); the
// CamelCase name of each alternative is its Desc name. A Desc may declare
// `static constexpr bool inline_record = true` for a variant that carries one record whose
// fields stand beside the tag (the txn reply); its single field's codec reads the whole rest.

template <class A, class = void>
struct IsInline : std::false_type {};
template <class A>
struct IsInline<A, std::void_t<decltype(Desc<A>::inline_record)>> : std::bool_constant<Desc<A>::inline_record> {};

// Builds T holding alternative I directly (no overload resolution over every alternative).
template <class T, size_t I, class A>
T make_alternative(A&& a) {
  T t;
  t.value.template emplace<I>(std::forward<A>(a));
  return t;
}

template <class T, size_t I>
JsonResult<T> read_alternative(Value&& rest, std::string_view type_name) {
  using A = std::variant_alternative_t<I, typename T::Variant>;
  if constexpr (IsInline<A>::value) {
    const auto& f = std::get<0>(Desc<A>::fields);
    A a{};
    if (auto e = read_one(f, a, std::move(rest))) return std::unexpected(std::move(*e));
    return make_alternative<T, I>(std::move(a));
  } else if constexpr (field_count<A>() == 0) {
    if (auto e = read_unit_variant(rest, type_name, Desc<A>::name)) return std::unexpected(std::move(*e));
    return make_alternative<T, I>(A{});
  } else {
    auto r = read_record<A>(std::move(rest));
    if (!r) return std::unexpected(std::move(r.error()));
    return make_alternative<T, I>(std::move(*r));
  }
}

template <class T, size_t... I>
JsonResult<T> read_alternative_at(size_t idx, Value&& rest, std::string_view type_name, std::index_sequence<I...>) {
  using Fn = JsonResult<T> (*)(Value&&, std::string_view);
  static constexpr Fn table[] = {&read_alternative<T, I>...};
  return table[idx](std::move(rest), type_name);
}

template <class T>
JsonResult<T> read_variant(size_t idx, Value&& rest) {
  return read_alternative_at<T>(idx, std::move(rest), T::TYPE_NAME,
                                std::make_index_sequence<std::variant_size_v<typename T::Variant>>());
}

// A nested tagged value: split on T::TAG_KEY, then the variant's reader.
template <class T>
JsonResult<T> read_tagged(Value v) {
  auto s = split_tag(std::move(v), T::TAG_KEY, T::TAGS, T::TYPE_NAME);
  if (!s) return std::unexpected(std::move(s.error()));
  return read_variant<T>(s->variant, std::move(s->rest));
}

template <class T>
void write_tagged(Writer& w, const T& t) {
  w.begin_object();
  w.key(T::TAG_KEY);
  w.string(T::TAGS[t.value.index()]);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (IsInline<A>::value) {
          // The carried record writes its own fields beside the tag.
          const auto& f = std::get<0>(Desc<A>::fields);
          (a.*(f.member)).write_fields(w);
        } else {
          write_fields(w, a);
        }
      },
      t.value);
  w.end_object();
}

template <class T>
void debug_tagged(std::string& out, const T& t) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (IsInline<A>::value) {
          const auto& f = std::get<0>(Desc<A>::fields);
          out += Desc<A>::name;
          out += '(';
          std::decay_t<decltype(f)>::Codec::debug(out, a.*(f.member));
          out += ')';
        } else {
          debug_record(out, a);
        }
      },
      t.value);
}

// Member definitions shared by every record type R declared with ZARV_RECORD_MEMBERS.
#define ZARV_RECORD_IMPL(R)                                                                               \
  void R::to_json(::zarv_proto::json::Writer& w) const { ::zarv_proto::detail::write_record(w, *this); } \
  std::string R::to_json() const {                                                                        \
    std::string out;                                                                                      \
    ::zarv_proto::json::Writer w(out);                                                                    \
    to_json(w);                                                                                           \
    return out;                                                                                           \
  }                                                                                                       \
  std::string R::to_json_pretty() const {                                                                 \
    std::string out;                                                                                      \
    ::zarv_proto::json::Writer w(out, true);                                                              \
    to_json(w);                                                                                           \
    return out;                                                                                           \
  }                                                                                                       \
  ::zarv_proto::json::JsonResult<R> R::from_json(::zarv_proto::json::Value v) {                          \
    return ::zarv_proto::detail::read_record<R>(std::move(v));                                            \
  }                                                                                                       \
  void R::debug(std::string& out) const { ::zarv_proto::detail::debug_record(out, *this); }              \
  std::string R::debug() const {                                                                          \
    std::string out;                                                                                      \
    debug(out);                                                                                           \
    return out;                                                                                           \
  }

// The same for tagged values (PortState, Mode, SendInput).
#define ZARV_TAGGED_IMPL(T)                                                                               \
  void T::to_json(::zarv_proto::json::Writer& w) const { ::zarv_proto::detail::write_tagged(w, *this); } \
  std::string T::to_json() const {                                                                        \
    std::string out;                                                                                      \
    ::zarv_proto::json::Writer w(out);                                                                    \
    to_json(w);                                                                                           \
    return out;                                                                                           \
  }                                                                                                       \
  std::string T::to_json_pretty() const {                                                                 \
    std::string out;                                                                                      \
    ::zarv_proto::json::Writer w(out, true);                                                              \
    to_json(w);                                                                                           \
    return out;                                                                                           \
  }                                                                                                       \
  ::zarv_proto::json::JsonResult<T> T::from_json(::zarv_proto::json::Value v) {                          \
    return ::zarv_proto::detail::read_tagged<T>(std::move(v));                                            \
  }                                                                                                       \
  void T::debug(std::string& out) const { ::zarv_proto::detail::debug_tagged(out, *this); }              \
  std::string T::debug() const {                                                                          \
    std::string out;                                                                                      \
    debug(out);                                                                                           \
    return out;                                                                                           \
  }

}  // namespace zarv_proto::detail

// Desc definitions in one line each.
#define ZARV_DESC(T, NAME, EXPECTING, ...)                                   \
  template <>                                                                \
  struct Desc<T> {                                                           \
    static constexpr std::string_view name = NAME;                           \
    static constexpr std::string_view expecting = EXPECTING;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);             \
  };
#define ZARV_UNIT_DESC(T, NAME)                                              \
  template <>                                                                \
  struct Desc<T> {                                                           \
    static constexpr std::string_view name = NAME;                           \
    static constexpr std::string_view expecting = "";                       \
    static constexpr auto fields = std::tuple<>();                           \
  };
