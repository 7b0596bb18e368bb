// The lossless reader: splits a TOML text that the TOML reader has already accepted into
// sections, lines, keys and values, keeping every byte of spacing and every comment.
#include <charconv>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "toml_edit/document.h"

namespace zarv_daemon::toml_edit {

namespace {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

// Plain ASCII ranges, so the locale plays no part and a non-ASCII letter ends a bare key.
bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Covers the characters of numbers, booleans, dates and times. Space, comma, brackets and `#` are
// left out, so they end a scalar.
bool is_scalar_char(char c) { return is_bare_char(c) || c == '+' || c == '.' || c == ':'; }

// A cursor over borrowed text, which must outlive the reader; results are copied into strings.
// Each piece of spacing goes to exactly one field of the key, value or line being built, because a
// piece dropped or stored twice would break the byte-for-byte round trip.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  size_t pos() const { return p_; }
  bool eof() const { return p_ >= s_.size(); }
  // Past the end this gives NUL, so callers can look several characters ahead without checking the
  // length first.
  char peek(size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  // Near the end `substr` gives a shorter piece, which simply compares unequal. The cursor itself
  // must not be beyond the text, where `substr` throws.
  bool at(std::string_view t) const { return s_.substr(p_, t.size()) == t; }

  std::unexpected<zarv_base::Error> error(std::string_view what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < p_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return fail(ErrorKind::InvalidData,
                std::string(what) + " at line " + std::to_string(line) + ", column " + std::to_string(col));
  }

  // Spaces and tabs.
  std::string ws() {
    size_t b = p_;
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++p_;
    return std::string(s_.substr(b, p_ - b));
  }

  // A line break, or nothing.
  std::string newline() {
    // The pair is tested first so that it is kept as one break. A lone carriage return isn't a
    // break and gives an empty string.
    if (at("\r\n")) {
      p_ += 2;
      return "\r\n";
    }
    if (peek() == '\n') {
      ++p_;
      return "\n";
    }
    return "";
  }
  bool at_newline() const { return peek() == '\n' || at("\r\n"); }

  // A comment up to (not including) the line break.
  std::string comment() {
    size_t b = p_;
    while (!eof() && !at_newline()) ++p_;
    return std::string(s_.substr(b, p_ - b));
  }

  // Spaces, line breaks and comments, as inside arrays.
  std::string ws_comments_newlines() {
    size_t b = p_;
    for (;;) {
      if (peek() == ' ' || peek() == '\t') {
        ++p_;
      } else if (at_newline()) {
        newline();
      } else if (peek() == '#') {
        comment();
      } else {
        break;
      }
    }
    return std::string(s_.substr(b, p_ - b));
  }

  // Space and an optional comment before the end of a line.
  std::string line_end() {
    std::string out = ws();
    if (peek() == '#') out += comment();
    return out;
  }

  // Reads a dotted key and stops at the first character that can't continue it, leaving the caller
  // to check for `=` or `]`. For `a . "b" =` the parts are `a` with trail " ", then lead " ", raw
  // `"b"`, name `b` and trail " ".
  Result<Key> key() {
    Key k;
    for (;;) {
      KeyPart part;
      part.lead = ws();
      size_t b = p_;
      if (peek() == '"') {
        auto text = basic(false);
        if (!text) return std::unexpected(text.error());
        part.name = std::move(*text);
      } else if (peek() == '\'') {
        auto text = literal(false);
        if (!text) return std::unexpected(text.error());
        part.name = std::move(*text);
      } else {
        while (!eof() && is_bare_char(peek())) ++p_;
        // Only a bare part must have a character; a quoted part may be empty, since its quotes
        // already moved the cursor.
        if (p_ == b) return error("expected a key");
        part.name = std::string(s_.substr(b, p_ - b));
      }
      part.raw = std::string(s_.substr(b, p_ - b));
      part.trail = ws();
      k.parts.push_back(std::move(part));
      if (peek() != '.') break;
      ++p_;
    }
    return k;
  }

  // A basic string (the reader is at its opening quote); returns the decoded text.
  Result<std::string> basic(bool multi) {
    p_ += multi ? 3 : 1;
    std::string out;
    if (multi) newline();  // a line break right after the opening quotes is not content
    for (;;) {
      if (eof()) return error("unterminated string");
      char c = peek();
      if (multi && at("\"\"\"")) {
        // Up to two quotes may end the content just before the closing three.
        size_t n = 3;
        while (n < 5 && peek(n) == '"') ++n;
        // With n quotes in the run, the last three close the string and the rest are content: five
        // quotes add two to the text.
        out.append(n - 3, '"');
        p_ += n;
        return out;
      }
      if (!multi && c == '"') {
        ++p_;
        return out;
      }
      if (!multi && (c == '\n' || c == '\r')) return error("line break in a string");
      // Bytes are copied one at a time, so UTF-8 sequences and the line breaks inside a multi-line
      // string pass through unchanged.
      if (c != '\\') {
        out += c;
        ++p_;
        continue;
      }
      ++p_;
      char e = peek();
      ++p_;
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t len = e == 'u' ? 4 : 8;
          if (p_ + len > s_.size()) return error("short unicode escape");
          uint32_t cp = 0;
          auto hex = s_.substr(p_, len);
          auto r = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
          if (r.ptr != hex.data() + hex.size()) return error("bad unicode escape");
          zarv_base::append_utf8(out, static_cast<char32_t>(cp));
          p_ += len;
          break;
        }
        default:
          if (multi && (e == ' ' || e == '\t' || e == '\n' || e == '\r')) {
            // A line-ending backslash drops the break and the blank space after it.
            --p_;
            while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
            break;
          }
          return error("bad escape in a string");
      }
    }
  }

  // There are no escapes here, so the content is one slice of the source; a break right after the
  // opening `'''` is skipped before the slice begins.
  Result<std::string> literal(bool multi) {
    p_ += multi ? 3 : 1;
    if (multi) newline();
    size_t b = p_;
    for (;;) {
      if (eof()) return error("unterminated string");
      if (multi && at("'''")) {
        size_t n = 3;
        while (n < 5 && peek(n) == '\'') ++n;
        std::string out(s_.substr(b, p_ - b));
        out.append(n - 3, '\'');
        p_ += n;
        return out;
      }
      if (!multi && peek() == '\'') {
        std::string out(s_.substr(b, p_ - b));
        ++p_;
        return out;
      }
      if (!multi && at_newline()) return error("line break in a string");
      ++p_;
    }
  }

  // Expects the cursor on the value's first character, with the space before it already taken by
  // the caller. Strings and scalars keep their source spelling in `raw`, while arrays and inline
  // tables are kept piece by piece by their own readers.
  Result<Value> value() {
    Value v;
    size_t b = p_;
    char c = peek();
    if (c == '"' || c == '\'') {
      // Three quotes are looked for first, since `""` alone is an empty single-line string.
      bool multi = c == '"' ? at("\"\"\"") : at("'''");
      auto text = c == '"' ? basic(multi) : literal(multi);
      if (!text) return std::unexpected(text.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*text);
      v.raw = std::string(s_.substr(b, p_ - b));
      return v;
    }
    if (c == '[') return array();
    if (c == '{') return inline_table();
    while (!eof() && is_scalar_char(peek())) ++p_;
    // A date and a time may be separated by one space.
    auto tok = s_.substr(b, p_ - b);
    // In `1979-05-27 07:32:00` the scan stops after ten characters; the space, two digits and
    // colon that follow show that a time belongs to it. Without this the time would be left over
    // and the line refused.
    if (tok.size() == 10 && tok[4] == '-' && tok[7] == '-' && peek() == ' ' && is_digit(peek(1)) &&
        is_digit(peek(2)) && peek(3) == ':') {
      ++p_;
      while (!eof() && is_scalar_char(peek())) ++p_;
      tok = s_.substr(b, p_ - b);
    }
    if (tok.empty()) return error("expected a value");
    // Set before the kind is known, so that floats and date-times, which get no decoded value
    // here, still carry their text.
    v.raw = std::string(tok);
    if (tok == "true" || tok == "false") {
      v.kind = Value::Kind::Boolean;
      v.boolean = tok == "true";
      return v;
    }
    std::string_view body = tok;
    bool negative = false;
    // `from_chars` takes a minus but no plus, so the sign is removed here and only a minus is put
    // back below.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      v.kind = Value::Kind::Float;
      return v;
    }
    // Has to come before the number checks: `07:32:00.5` contains a dot and would pass for a
    // float, and `1979-05-27` would fail as an integer.
    if ((tok.size() >= 10 && tok[4] == '-' && is_digit(tok[0])) || (tok.size() >= 5 && tok[2] == ':')) {
      v.kind = Value::Kind::DateTime;
      return v;
    }
    int base = 10;
    // Tested before the float check because hexadecimal digits include `e`: `0xE1` is 225, not an
    // exponent. The prefix is dropped since `from_chars` doesn't accept one.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
    } else if (body.find_first_of(".eE") != std::string_view::npos) {
      v.kind = Value::Kind::Float;
      return v;
    }
    // Underscores only group digits, so `-1_000` is converted from "-1000"; `raw` keeps the
    // written form.
    std::string digits;
    if (negative) digits += '-';
    for (char d : body) {
      if (d != '_') digits += d;
    }
    int64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    // Also catches integers that don't fit in 64 signed bits, which are refused rather than
    // clamped.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return error("bad number");
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return v;
  }

  // Space before an element goes to its `pre`, and space before a comma to its `post`. `[1, 2 ]`
  // gives the second element `pre` " " and leaves the last space in `trailing`. Nested arrays come
  // back here through `value`.
  Result<Value> array() {
    Value v;
    v.kind = Value::Kind::Array;
    ++p_;
    for (;;) {
      std::string space = ws_comments_newlines();
      if (peek() == ']') {
        ++p_;
        v.trailing = std::move(space);
        // A `]` at this point follows either the opening bracket or a comma, so having elements
        // means there was a trailing comma.
        v.trailing_comma = !v.elements.empty();
        return v;
      }
      ArrayElement el;
      el.pre = std::move(space);
      auto item = value();
      if (!item) return std::unexpected(item.error());
      el.value = std::move(*item);
      std::string after = ws_comments_newlines();
      if (peek() == ',') {
        ++p_;
        el.post = std::move(after);
        v.elements.push_back(std::move(el));
        continue;
      }
      if (peek() == ']') {
        ++p_;
        v.elements.push_back(std::move(el));
        v.trailing = std::move(after);
        v.trailing_comma = false;
        return v;
      }
      return error("expected `,` or `]` in an array");
    }
  }

  // Works like `array`, but takes only spaces and tabs between entries: a line break or comment
  // there ends in an error. Line breaks inside an array value are still read.
  Result<Value> inline_table() {
    Value v;
    v.kind = Value::Kind::InlineTable;
    ++p_;
    std::string space = ws();
    if (peek() == '}') {
      ++p_;
      v.trailing = std::move(space);
      return v;
    }
    for (;;) {
      InlineEntry e;
      // Taken before `key` runs, so the first key part has an empty `lead` and the space isn't
      // stored twice.
      e.pre = std::move(space);
      auto k = key();
      if (!k) return std::unexpected(k.error());
      e.key = std::move(*k);
      if (peek() != '=') return error("expected `=`");
      ++p_;
      e.eq_post = ws();
      auto item = value();
      if (!item) return std::unexpected(item.error());
      e.value = std::move(*item);
      std::string after = ws();
      if (peek() == ',') {
        ++p_;
        e.post = std::move(after);
        v.entries.push_back(std::move(e));
        // Read before it is known whose space this is: the table's `trailing` if a brace follows,
        // otherwise the next entry's `pre`.
        space = ws();
        if (peek() == '}') {  // a trailing comma (newer TOML)
          ++p_;
          v.trailing_comma = true;
          v.trailing = std::move(space);
          return v;
        }
        continue;
      }
      if (peek() == '}') {
        ++p_;
        v.entries.push_back(std::move(e));
        v.trailing = std::move(after);
        return v;
      }
      return error("expected `,` or `}` in an inline table");
    }
  }

  // Fills the fields in the order they stand in the text and adds the line only once all of it has
  // been read, so a failure leaves the section unchanged.
  Status line_into(Section& sec, std::string indent) {
    Line line;
    line.is_pair = true;
    line.indent = std::move(indent);
    auto k = key();
    if (!k) return std::unexpected(k.error());
    line.key = std::move(*k);
    if (peek() != '=') return error("expected `=` after a key");
    ++p_;
    line.eq_post = ws();
    auto v = value();
    if (!v) return std::unexpected(v.error());
    line.value = std::move(*v);
    line.comment = line_end();
    if (!eof() && !at_newline()) return error("expected the end of the line");
    // For a value spanning several lines this is the break after its last line; the inner ones are
    // inside the value. It is empty when the file ends here.
    line.newline = newline();
    sec.body.push_back(std::move(line));
    return {};
  }

  // Reads the header line alone; the lines under it are added by `Document::parse`. Space inside
  // the brackets, as in `[ a ]`, ends up in the key's `lead` and `trail`.
  Result<Section> header(std::string indent) {
    Section sec;
    sec.indent = std::move(indent);
    sec.array = at("[[");
    p_ += sec.array ? 2 : 1;
    auto k = key();
    if (!k) return std::unexpected(k.error());
    sec.key = std::move(*k);
    if (sec.array ? !at("]]") : peek() != ']') return error("expected the end of a table header");
    p_ += sec.array ? 2 : 1;
    sec.comment = line_end();
    if (!eof() && !at_newline()) return error("expected the end of the line");
    sec.newline = newline();
    return sec;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

// The reader below looks only at form and would accept a duplicate key, so the full check has to
// come first.
Result<Document> Document::parse(std::string_view text) {
  if (auto ok = check_toml(text); !ok) return std::unexpected(ok.error());
  // Lines are added to the last section, so those before any header rely on a new document already
  // holding its root section.
  Document doc;
  // Set aside because the reader would take these bytes for a bad key. Places in the reader's own
  // errors are counted without them.
  if (text.starts_with("\xEF\xBB\xBF")) {
    doc.bom_ = std::string(text.substr(0, 3));
    text.remove_prefix(3);
  }
  // Only the first break decides; each line still keeps its own, so a file with mixed breaks is
  // unchanged. `nl > 0` covers a text that starts with a line break.
  if (auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') doc.nl_ = "\r\n";
  Reader r(text);
  while (!r.eof()) {
    std::string indent = r.ws();
    // Spaces at the end of the file with no line break after them. Without this case they would go
    // on to `line_into` and fail for lack of a key.
    if (r.eof()) {
      Line line;
      line.text = std::move(indent);
      doc.sections_.back().body.push_back(std::move(line));
      break;
    }
    if (r.at_newline() || r.peek() == '#') {
      Line line;
      // On a blank line `comment` stops at once and returns nothing, so one branch serves both
      // kinds.
      line.text = indent + r.comment();
      line.text += r.newline();
      doc.sections_.back().body.push_back(std::move(line));
    } else if (r.peek() == '[') {
      auto sec = r.header(std::move(indent));
      if (!sec) return std::unexpected(sec.error());
      doc.sections_.push_back(std::move(*sec));
    } else if (auto ok = r.line_into(doc.sections_.back(), std::move(indent)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return doc;
}

Result<Value> Value::parse(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // The check takes whole documents, so the value is wrapped in a key line. The trimming above
  // matters here: a leading line break would leave `v = ` without a value.
  std::string probe = "v = ";
  probe += text;
  probe += '\n';
  if (auto ok = check_toml(probe); !ok) {
    // The place would be in the probe, not in the caller's text.
    std::string msg = ok.error().message();
    if (auto at = msg.rfind(" at line "); at != std::string::npos) msg.resize(at);
    return fail(ErrorKind::InvalidData, std::move(msg));
  }
  Reader r(text);
  auto v = r.value();
  if (!v) return v;
  // The probe alone isn't enough: `1\nb = 2` makes a valid document with two keys, but reading
  // stops after `1`. A comment after the value is refused the same way.
  if (!r.eof()) return r.error("more text after the value");
  return v;
}

}  // namespace zarv_daemon::toml_edit
