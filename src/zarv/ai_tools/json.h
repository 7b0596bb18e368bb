#pragma once
// The agents' JSON files as data: objects keep their members in order, and numbers keep the
// text they were written with (14.5 stays 14.5, a 30-digit id stays whole), so that a file
// rewritten with one entry changed says everything else as it did. The protocol's json::Value
// serves every other JSON here; it reads numbers into machine integers and doubles, which would
// rewrite another program's file differently from how it was written.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zarv::ai_tools {

struct Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;

struct Json {
  // A number as written in the file.
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  std::variant<std::monostate, bool, Number, std::string, JsonArray, JsonObject> v;

  Json() = default;
  Json(bool b) : v(b) {}
  Json(std::string s) : v(std::move(s)) {}
  Json(const char* s) : v(std::string(s)) {}
  Json(JsonArray a) : v(std::move(a)) {}
  Json(JsonObject o) : v(std::move(o)) {}
  static Json number(std::string text) {
    Json j;
    j.v = Number{std::move(text)};
    return j;
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&v); }

  // The member's value, or null when this is not an object or has no such member.
  const Json* get(std::string_view key) const;
  Json* get(std::string_view key);

  // Deep equality; numbers compare by their text.
  bool operator==(const Json&) const = default;
};

// Reads one JSON text (RFC 8259). A key written twice keeps its first place and its last
// value. Failures carry the reader's message with the place of the fault.
zarv_base::Result<Json> parse_json(std::string_view text);

// Two spaces per level, one member or element per line, ": " after keys, "{}" and "[]" for
// empty containers; no final newline.
std::string pretty(const Json& value);

}  // namespace zarv::ai_tools
