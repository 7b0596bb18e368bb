/*
 * Turns JSON text into a Json tree and back without passing numbers through machine types. Boost's
 * basic_parser walks the text and reports events to Builder, which keeps the open containers on a
 * stack and hands each finished value to the container above it. When the outermost value ends,
 * the stack is empty and the value becomes the result. On the way out, write recurses over the
 * tree and appends to one string, with number text copied unchanged.
 */
#include "zarv/ai_tools/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "proto/json.h"

namespace zarv::ai_tools {

namespace bj = boost::json;

// Members are searched in order and the first match wins. A value that is not an object answers
// null, so lookups can be chained with one null check per step.
const Json* Json::get(std::string_view key) const {
  if (const JsonObject* o = as_object())
    for (const auto& [k, val] : *o)
      if (k == key) return &val;
  return nullptr;
}

// The pointer leads into the object's vector, so adding or removing members there may leave it
// dangling.
Json* Json::get(std::string_view key) {
  if (JsonObject* o = as_object())
    for (auto& [k, val] : *o)
      if (k == key) return &val;
  return nullptr;
}

namespace {

// Builds the tree from the parser's events; a stack of open containers, each with the key
// its next value goes under.
struct Builder {
  // basic_parser requires these four limits of its handler; the largest size_t amounts to no
  // limit.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // `key` matters only while `value` is an object; for an array it stays empty.
  struct Open {
    Json value;
    std::string key;
  };
  std::vector<Open> stack;
  Json result;
  std::string text;    // the string, key or number being read
  std::string number;

  // Every finished value passes through here, scalars directly and containers from close(). For
  // {"a":[1]} the 1 goes into the array, then the array goes into the object under "a", then the
  // object becomes the result.
  void put(Json v) {
    if (stack.empty()) {
      result = std::move(v);
      return;
    }
    Open& top = stack.back();
    if (JsonObject* o = top.value.as_object()) {
      // A key written twice: the first place, the last value.
      for (auto& [k, old] : *o)
        if (k == top.key) {
          // {"a":1,"b":2,"a":3} becomes a: 3, b: 2. This keeps keys unique, so code that finds a
          // member need not look for a second one.
          old = std::move(v);
          return;
        }
      // The key is moved out, which is fine because on_key sets it again before the object's next
      // value arrives.
      o->emplace_back(std::move(top.key), std::move(v));
    } else {
      // The stack holds only objects and arrays, so what is not an object here must be an array.
      std::get<JsonArray>(top.value.v).push_back(std::move(v));
    }
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    stack.push_back({Json(JsonArray{}), {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) {
    stack.push_back({Json(JsonObject{}), {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool close() {
    // The container must leave the stack before put runs, or it would be added to itself instead
    // of to its parent.
    Json v = std::move(stack.back().value);
    stack.pop_back();
    put(std::move(v));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  // The parser may deliver a string in pieces; this call brings the last one, and `text` then
  // holds the whole.
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text.append(s.data(), s.size());
    put(Json(std::move(text)));
    // A moved-from string has unspecified content, so it is cleared before the next string or key
    // is appended.
    text.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text.append(s.data(), s.size());
    stack.back().key = std::move(text);
    text.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // All three number events end here. Their converted value is ignored and the source text kept,
  // so 1.50 is not shortened to 1.5.
  bool end_number(bj::string_view s) {
    number.append(s.data(), s.size());
    put(Json::number(std::move(number)));
    number.clear();
    return true;
  }
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) { return end_number(s); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return end_number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return end_number(s); }
  bool on_bool(bool b, bj::error_code&) {
    put(Json(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    put(Json());
    return true;
  }
  // Comments are off in Boost's default parse options; the handler must still offer these two
  // functions.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

void nl(std::string& out, size_t level) {
  out += '\n';
  out.append(2 * level, ' ');
}

// Each level of nesting is one level of recursion. A local struct can't capture variables, so
// Visit carries the output and the level itself.
void write(std::string& out, const Json& v, size_t level) {
  struct Visit {
    std::string& out;
    size_t level;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    // The text is not checked here, so whoever calls Json::number must pass a valid JSON number.
    void operator()(const Json::Number& n) const { out += n.text; }
    void operator()(const std::string& s) const { zarv_proto::json::append_quoted(out, s); }
    void operator()(const JsonArray& a) const {
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        // Elements sit one level deeper than the brackets: at level 1 they get four spaces and the
        // closing bracket two.
        nl(out, level + 1);
        write(out, a[i], level + 1);
      }
      nl(out, level);
      out += ']';
    }
    void operator()(const JsonObject& o) const {
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        nl(out, level + 1);
        zarv_proto::json::append_quoted(out, o[i].first);
        out += ": ";
        write(out, o[i].second, level + 1);
      }
      nl(out, level);
      out += '}';
    }
  };
  std::visit(Visit{out, level}, v.v);
}

}  // namespace

zarv_base::Result<Json> parse_json(std::string_view text) {
  bj::parse_options opts;
  // Deeper nesting is refused, which also bounds the recursion of write over a parsed tree.
  opts.max_depth = 128;
  bj::basic_parser<Builder> p(opts);
  bj::error_code ec;
  // The false says that no more text follows. A parse can succeed and still stop early, so `used`
  // must be compared with the size to catch text after the value.
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used == text.size()) return std::move(p.handler().result);
  // The wire protocol's reader says what is wrong and where, in the words people know from
  // other tools; Boost's own text is the fallback.
  auto strict = zarv_proto::json::parse_value(text);
  // This second reading is only for its message: even if that reader accepts the text, the call
  // still fails.
  if (!strict) return zarv_base::fail(strict.error().to_error());
  return zarv_base::fail(zarv_base::ErrorKind::InvalidData, ec ? ec.message() : "trailing characters");
}

std::string pretty(const Json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace zarv::ai_tools
