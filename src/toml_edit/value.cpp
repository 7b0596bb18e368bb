/*
 * Builds TOML keys and values in a standard layout, renders them back to text, and compares values
 * by content. A value carries two sides: layout strings and raw text, which rendering writes, and
 * decoded fields, which comparison reads. The factories fill both sides together, so code that
 * changes one must keep the other in step. Key quoting and string quoting share one chooser that
 * picks the simplest form able to hold the text.
 */
#include "toml_edit/value.h"

#include <algorithm>
#include <cstdio>

namespace zarv_daemon::toml_edit {

// Defaulted here because Value holds vectors of ArrayElement and InlineEntry, which themselves
// contain a Value and are still incomplete inside the class definition.
Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

std::string Key::render() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i].lead;
    out += parts[i].raw;
    out += parts[i].trail;
  }
  return out;
}

std::vector<std::string> Key::names() const {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

Key Key::standard(std::string_view name) {
  Key k;
  // The name becomes one part even if it contains a dot: a.b is stored with raw "a.b" in quotes,
  // not split into two parts.
  k.parts.push_back(KeyPart{"", key_text(name), std::string(name), ""});
  return k;
}

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Control characters that a basic string must escape (TOML allows tab unescaped).
bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the below-0x20 test;
    // unsigned, UTF-8 bytes are copied through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (needs_escape(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string quote_string(std::string_view text) {
  bool plain = true;
  bool literal_ok = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The two tests differ on purpose: a tab or backslash rules out the plain form but not the
    // literal one, so C:\dir becomes 'C:\dir', while text with both a backslash and a single quote
    // falls through to escaping.
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) plain = false;
    if (c == '\'' || needs_escape(c)) literal_ok = false;
  }
  if (plain) return "\"" + std::string(text) + "\"";
  if (literal_ok) return "'" + std::string(text) + "'";
  return basic_string(text);
}

std::string key_text(std::string_view name) {
  // An empty name would pass all_of, yet a bare key cannot be empty, so it is quoted as "".
  if (!name.empty() && std::all_of(name.begin(), name.end(), is_bare_key_char)) return std::string(name);
  return quote_string(name);
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += key_text(path[i]);
  }
  return out;
}

Value Value::string(std::string_view text) {
  Value v;
  v.kind = Kind::String;
  v.raw = quote_string(text);
  v.text = std::string(text);
  return v;
}

Value Value::integer_value(int64_t n) {
  Value v;
  v.kind = Kind::Integer;
  v.raw = std::to_string(n);
  v.integer = n;
  return v;
}

Value Value::boolean_value(bool b) {
  Value v;
  v.kind = Kind::Boolean;
  v.raw = b ? "true" : "false";
  v.boolean = b;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  for (size_t i = 0; i < items.size(); ++i) {
    // The space belongs to the element after the comma, so 1 and 2 render as [1, 2].
    v.elements.push_back(ArrayElement{i == 0 ? "" : " ", std::move(items[i]), ""});
  }
  return v;
}

Value Value::string_array(const std::vector<std::string>& items) {
  std::vector<Value> values;
  values.reserve(items.size());
  for (const auto& s : items) values.push_back(string(s));
  return array(std::move(values));
}

Value Value::inline_table(std::vector<std::pair<std::string, Value>> items) {
  Value v;
  v.kind = Kind::InlineTable;
  for (auto& [name, value] : items) {
    Key key = Key::standard(name);
    key.parts.back().trail = " ";
    v.entries.push_back(InlineEntry{" ", std::move(key), " ", std::move(value), ""});
  }
  // Only a filled table gets the space before its closing brace.
  if (!v.entries.empty()) v.trailing = " ";
  return v;
}

void Value::render_to(std::string& out) const {
  switch (kind) {
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ',';
        out += elements[i].pre;
        elements[i].value.render_to(out);
        out += elements[i].post;
      }
      if (trailing_comma) out += ',';
      out += trailing;
      out += ']';
      break;
    case Kind::InlineTable:
      out += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        const auto& e = entries[i];
        out += e.pre;
        out += e.key.render();
        out += '=';
        out += e.eq_post;
        e.value.render_to(out);
        out += e.post;
      }
      if (trailing_comma) out += ',';
      out += trailing;
      out += '}';
      break;
    default:
      // Scalars are written from raw alone; changing text, integer or boolean without raw leaves
      // the output as it was.
      out += raw;
  }
}

std::string Value::render() const {
  std::string out;
  render_to(out);
  return out;
}

namespace {

// Treats CRLF as one break, so repeating the call with LF or CRLF changes nothing more; a CR
// without LF is kept.
void fix_newlines(std::string& s, std::string_view nl) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += nl;
      ++i;
    } else if (s[i] == '\n') {
      out += nl;
    } else {
      out += s[i];
    }
  }
  s = std::move(out);
}

}  // namespace

// Recurses into nested values but leaves each raw alone, since a break inside a multi-line string
// is part of its content.
void Value::set_newlines(std::string_view nl) {
  for (auto& e : elements) {
    fix_newlines(e.pre, nl);
    fix_newlines(e.post, nl);
    e.value.set_newlines(nl);
  }
  for (auto& e : entries) {
    fix_newlines(e.pre, nl);
    fix_newlines(e.post, nl);
    e.value.set_newlines(nl);
  }
  fix_newlines(trailing, nl);
}

// Spelling and layout are ignored: 0x10 and 16 match as integers, while 1 and 1.0 differ in kind.
bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::String: return a.text == b.text;
    case Value::Kind::Integer: return a.integer == b.integer;
    case Value::Kind::Boolean: return a.boolean == b.boolean;
    case Value::Kind::Float:
    case Value::Kind::DateTime: return false;
    case Value::Kind::Array:
      if (a.elements.size() != b.elements.size()) return false;
      for (size_t i = 0; i < a.elements.size(); ++i) {
        if (!same(a.elements[i].value, b.elements[i].value)) return false;
      }
      return true;
    case Value::Kind::InlineTable: {
      if (a.entries.size() != b.entries.size()) return false;
      // Order does not matter. With equal counts and unique keys, finding each entry of a in b is
      // enough. Dotted keys are compared as whole name lists, so a.b = 1 does not match a = { b =
      // 1 }.
      for (const auto& e : a.entries) {
        auto names = e.key.names();
        auto it = std::find_if(b.entries.begin(), b.entries.end(),
                               [&](const InlineEntry& f) { return f.key.names() == names; });
        if (it == b.entries.end() || !same(e.value, it->value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace zarv_daemon::toml_edit
