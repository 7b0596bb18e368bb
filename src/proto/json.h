#pragma once
// Strict JSON for the wire protocol and the state files that are read strictly.
//
// - `Value`: one parsed JSON value held whole ("buffered"). Objects keep their pairs in text
//   order and a key written twice stays as two pairs. Numbers are held as u64 (no sign,
//   fraction or exponent), i64 (negative integers other than -0) or double (everything else:
//   fractions, exponents, -0 and integers beyond both 64-bit ranges).
// - `parse`: reads one JSON text (RFC 8259) with fixed error texts; failures of the text carry
//   " at line L column C" (C counts the bytes of line L read so far). Nesting is limited to
//   127 arrays/objects; only whitespace may follow the value.
// - `Writer`: compact or indented output straight into a string (no intermediate tree).
//   Strings are written as given when they are valid UTF-8 (callers convert outside bytes
//   first); invalid sequences that slip through become U+FFFD, so the output always parses.
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zarv_proto::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  enum class Kind : uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };
  using Data = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  Data data;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  // Integers are held as the parser would hold them: non-negative ones as u64.
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        data = static_cast<int64_t>(n);
      else
        data = static_cast<uint64_t>(n);
    } else {
      data = static_cast<uint64_t>(n);
    }
  }
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const uint64_t* as_u64() const { return std::get_if<uint64_t>(&data); }
  const int64_t* as_i64() const { return std::get_if<int64_t>(&data); }
  const double* as_double() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  std::string* as_string() { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  Array* as_array() { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  Object* as_object() { return std::get_if<Object>(&data); }

  // The value of the first pair with this key, or nullptr (also when this is not an object).
  const Value* get(std::string_view key) const {
    if (const Object* o = as_object())
      for (const auto& [k, v] : *o)
        if (k == key) return &v;
    return nullptr;
  }

  bool operator==(const Value&) const = default;
};

// A failure of reading. Its text is the message alone when line is 0 (a failure found in an
// already parsed value), else the message followed by " at line L column C".
struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  JsonError() = default;
  explicit JsonError(std::string msg, size_t l = 0, size_t c = 0) : message(std::move(msg)), line(l), column(c) {}
  std::string text() const;
  // As an error value (kind InvalidData) whose message is text().
  zarv_base::Error to_error() const;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Parses one whole JSON text.
JsonResult<Value> parse_value(std::string_view text);
// The same, as a base error (kind InvalidData, message = JsonError::text()).
zarv_base::Result<Value> parse(std::string_view text);

// How reading errors name a value that came: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);
// The shortest text that reads back as the same double, always with a fraction or exponent
// ("1.0", "1.5", "1e300", "1e-7").
std::string format_double(double d);

// The standard failure texts of readers.
JsonError invalid_type(const Value& came, std::string_view expected);
JsonError invalid_type_text(std::string_view came, std::string_view expected);
JsonError invalid_value(const Value& came, std::string_view expected);
JsonError invalid_length(size_t n, std::string_view expected);
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "{n} elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(size_t n);

// Reading of a whole tagged message (an object with a tag key anywhere among its pairs, or an
// array whose first element is the tag). The tag must be a string naming one of `names`; it
// is compared after its escapes are resolved. Every failure here carries the position. The
// rest is an object of the other pairs or an array of the other elements. `end` is the offset
// just after the value, for check_trailing once the variant has been read.
struct TaggedText {
  size_t variant = 0;
  Value rest;
  size_t end = 0;
};
JsonResult<TaggedText> parse_tagged(std::string_view text, std::string_view tag_key,
                                    std::span<const std::string_view> names, std::string_view expecting);
// "trailing characters" (with position) when anything but whitespace follows `end`.
JsonResult<void> check_trailing(std::string_view text, size_t end);

// Compact or indented JSON written into a string.
//   compact:  {"a":1,"b":[true,null]}
//   indented: a line feed and two spaces per level before every pair or element, ": " between
//             key and value, the closing bracket of a non-empty container on its own line.
class Writer {
 public:
  explicit Writer(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

  void null();
  void boolean(bool b);
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double d);  // non-finite values are written as null
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  // A record's member: its key, then its value (text, boolean, integer, an optional written as
  // null when absent, or a list of these).
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    put(v);
  }
  // A member left out altogether when the optional is absent.
  template <class T>
  void member_if(std::string_view k, const std::optional<T>& v) {
    if (v) member(k, *v);
  }

  void put(std::string_view s) { string(s); }
  void put(const std::string& s) { string(s); }
  void put(const char* s) { string(s); }
  void put(bool b) { boolean(b); }
  template <std::integral N>
    requires(!std::same_as<N, bool>)
  void put(N n) {
    if constexpr (std::is_signed_v<N>)
      i64(n);
    else
      u64(n);
  }
  template <class T>
  void put(const std::optional<T>& v) {
    if (v)
      put(*v);
    else
      null();
  }
  template <class T>
  void put(const std::vector<T>& v) {
    begin_array();
    for (const T& x : v) put(x);
    end_array();
  }

  bool indented() const { return indented_; }
  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent(size_t level);

  std::string& out_;
  bool indented_;
  bool after_key_ = false;
  // One entry per open container: the number of members written so far.
  std::vector<size_t> counts_;
};

// Appends a JSON string literal with the minimal escapes (\" \\ \b \t \n \f \r, other control
// characters as \u00xx); everything else, the slash and U+007F included, is written as is
// (invalid UTF-8 as U+FFFD).
void append_quoted(std::string& out, std::string_view s);

std::string to_compact(const Value& v);
std::string to_indented(const Value& v);

}  // namespace zarv_proto::json
