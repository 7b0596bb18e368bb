#pragma once
// Values of the layout-preserving TOML editor: each value keeps the exact text it was
// read from (scalars) or the spacing and comments between its parts (arrays, inline
// tables), so that rendering gives back the bytes that were parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarv_daemon::toml_edit {

// One part of a (possibly dotted) key. Rendered as lead + raw + trail; parts are joined
// by ".". `raw` is the key as written (bare or quoted), `name` its decoded text.
struct KeyPart {
  std::string lead;
  std::string raw;
  std::string name;
  std::string trail;
};

struct Key {
  std::vector<KeyPart> parts;

  std::string render() const;
  std::vector<std::string> names() const;
  // A one-part key in the standard form (see `key_text`).
  static Key standard(std::string_view name);
};

struct ArrayElement;
struct InlineEntry;

struct Value {
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

  Kind kind = Kind::String;
  // Scalars: the exact source text.
  std::string raw;
  // Decoded scalars.
  std::string text;  // String
  int64_t integer = 0;
  bool boolean = false;

  // Array: "[" elements joined by "," [","] trailing "]".
  // Inline table: "{" entries joined by "," trailing "}".
  std::vector<ArrayElement> elements;
  std::vector<InlineEntry> entries;
  bool trailing_comma = false;
  std::string trailing;

  // Standard forms of new values.
  static Value string(std::string_view text);
  static Value integer_value(int64_t n);
  static Value boolean_value(bool b);
  // "[a, b, c]".
  static Value array(std::vector<Value> items);
  static Value string_array(const std::vector<std::string>& items);
  // "{ k = v, k2 = v2 }"; "{}" when empty.
  static Value inline_table(std::vector<std::pair<std::string, Value>> items);
  // Reads one value written as TOML text, keeping that text as it is; blank space around
  // it is dropped. Fails with the TOML reader's message.
  static zarv_base::Result<Value> parse(std::string_view text);

  bool is_table() const { return kind == Kind::InlineTable; }
  std::string render() const;
  void render_to(std::string& out) const;
  // Rewrites line breaks in the layout between parts (not inside strings) to `nl`.
  void set_newlines(std::string_view nl);

  ~Value();
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
};

// pre + value + post; the comma that follows belongs to the array.
struct ArrayElement {
  std::string pre;
  Value value;
  std::string post;
};

// pre + key (its last part's trail is the space before "=") + "=" + eq_post + value + post.
struct InlineEntry {
  std::string pre;
  Key key;
  std::string eq_post;
  Value value;
  std::string post;
};

// Typed equality of an old value and a new one: strings by text, integers by value,
// booleans, arrays element by element, inline tables by key set; floats and date-times
// are never the same.
bool same(const Value& old_value, const Value& new_value);

// The standard TOML string form: a basic string in double quotes when the text needs no
// escape; else a literal string in single quotes when it can be one; else an escaped
// basic string.
std::string quote_string(std::string_view text);
// An escaped basic string in double quotes, whatever the text.
std::string basic_string(std::string_view text);
// The standard form of one key part: bare when it is letters, digits, "-" and "_"; else
// quoted as by `quote_string`.
std::string key_text(std::string_view name);
// A dotted key path in the standard form.
std::string path_text(const std::vector<std::string>& path);

}  // namespace zarv_daemon::toml_edit
