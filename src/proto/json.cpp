/*
 * Reads JSON text into Value trees with one recursive-descent pass, and writes values back out as
 * text through a small state machine. The entry functions each build a Parser over the caller's
 * text; its methods share one byte cursor, one depth budget and one error slot, and a false return
 * travels straight up to the entry function, which hands out the stored error. A tagged message is
 * split into its variant index and the remaining members, and its end offset must then go to
 * check_trailing, as parse_value does by itself. The Writer tracks open containers on a stack of
 * counts, so begin, key, value and end calls must nest properly.
 */
#include "proto/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace zarv_proto::json {

// ---------------------------------------------------------------------------------------------
// Error texts

std::string JsonError::text() const {
  // Parsed lines count from 1, which leaves 0 free to mean that no position is known.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

zarv_base::Error JsonError::to_error() const { return zarv_base::Error(zarv_base::ErrorKind::InvalidData, text()); }

std::string format_double(double d) {
  // These two texts are not JSON. They serve error messages only, since Writer::f64 turns
  // non-finite values into null before it formats.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out fixed for moderate exponents.
  char buf[64];
  // Without a precision argument to_chars picks the fewest digits that read back as the same
  // double. That form is far shorter than the buffer, so the result code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  size_t epos = sci.find('e');
  std::string digits;
  // The mantissa digits without their point, to be placed anew below: 123.45 arrives as 1.2345e+02
  // and gives digits 12345 with exp 2.
  for (size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus after the e has to be stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Zero keeps its sign here, so negative zero becomes -0.0 and reads back as negative zero.
  if (digits == "0") return out + "0.0";
  // Fixed layout covers exponents -5 to 15: 1e15 is written as 1000000000000000.0 and 0.00001 in
  // full, while 1e16 and 1e-6 keep the exponent form.
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // All digits lie before the point: 1500 has digits 15 and exp 3, so int_len is 4, two zeros
      // are added, and the .0 marks it as a double for the parser.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // For 0.0015 the digits are 15 and exp is -3, so two zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  // to_string writes neither a plus nor padding zeros, so 1e-07 comes out as 1e-7.
  out += std::to_string(exp);
  return out;
}

std::string describe(const Value& v) {
  // Each accessor returns null for a kind other than its own, so the dereferences hold only inside
  // the matching case.
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: return "integer `" + std::to_string(*v.as_u64()) + "`";
    case Value::Kind::I64: return "integer `" + std::to_string(*v.as_i64()) + "`";
    case Value::Kind::Double: return "floating point `" + format_double(*v.as_double()) + "`";
    case Value::Kind::String: return "string " + zarv_base::debug_quote(*v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

JsonError invalid_type_text(std::string_view came, std::string_view expected) {
  std::string m = "invalid type: ";
  m += came;
  m += ", expected ";
  m += expected;
  return JsonError(std::move(m));
}
JsonError invalid_type(const Value& came, std::string_view expected) {
  return invalid_type_text(describe(came), expected);
}
JsonError invalid_value(const Value& came, std::string_view expected) {
  std::string m = "invalid value: ";
  m += describe(came);
  m += ", expected ";
  m += expected;
  return JsonError(std::move(m));
}
JsonError invalid_length(size_t n, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(n) + ", expected ";
  m += expected;
  return JsonError(std::move(m));
}
JsonError missing_field(std::string_view key) {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return JsonError(std::move(m));
}
JsonError duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  return JsonError(std::move(m));
}
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  // The wording depends on the count: two names give `a` or `b`, three or more give one of `a`,
  // `b`, `c`, in the order of the span.
  if (names.empty()) {
    m += "there are no variants";
  } else if (names.size() == 1) {
    m += "`";
    m += names[0];
    m += "`";
  } else if (names.size() == 2) {
    m += "`";
    m += names[0];
    m += "` or `";
    m += names[1];
    m += "`";
  } else {
    m += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += '`';
      m += names[i];
      m += '`';
    }
  }
  return JsonError(std::move(m));
}
std::string elements_in_sequence(size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

constexpr int MAX_DEPTH = 128;  // the 128th open container fails

// A single-use cursor over text it does not own. Methods that return false have already stored the
// error, so callers must return at once and leave it untouched; after a failure neither the cursor
// nor the depth is restored.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  size_t index() const { return i_; }
  const JsonError& error() const { return err_; }
  // Moves the error out, so it is meant to be called once, after a failure.
  JsonError take_error() { return std::move(err_); }

  // The position of a byte offset: line from 1, column = bytes of that line before it.
  void set_error_at(size_t at, std::string msg) {
    size_t line_start = 0;
    size_t line = 1;
    for (size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    err_ = JsonError(std::move(msg), line, at - line_start);
  }
  // At the current offset (after what was consumed).
  bool fail(std::string msg) {
    set_error_at(i_, std::move(msg));
    return false;
  }
  // At the byte being looked at (one past the current offset).
  bool fail_peek(std::string msg) {
    // The byte in question counts as read: in [1 2] the cursor stands at offset 3 before the 2, so
    // column 4 is reported. The minimum keeps the offset within the text when the input has ended.
    set_error_at(std::min(s_.size(), i_ + 1), std::move(msg));
    return false;
  }
  // Gives a reader failure (no position yet) the current position.
  bool fail_fixed(JsonError e) {
    // An error that already has a line keeps it, so the place nearest to the cause is not
    // overwritten.
    if (e.line == 0) set_error_at(i_, std::move(e.message));
    else err_ = std::move(e);
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Skips whitespace; returns the next byte or -1 at the end.
  int skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }

  bool enter() {
    // The budget starts at 128 and fails on reaching 0, so 127 containers may be open at once.
    // This bounds the recursion between value, array and object, and with it the stack use on
    // nested input.
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  // Must match each successful enter once the container has closed; otherwise siblings would use
  // up the budget as if they were nested.
  void leave() { ++depth_; }

  bool ident(const char* rest) {
    // The caller has consumed the first letter. What follows the word is not looked at: in nullx
    // the x is left for the enclosing container or for check_trailing to refuse.
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      char c = s_[i_++];
      if (c != *p) return fail("expected ident");
    }
    return true;
  }

  // Any value (after whitespace has been skipped by the caller or not).
  bool value(Value& out) {
    // The first byte alone decides the kind of value, so no branch ever has to back up and try
    // another.
    int c = skip_ws();
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out = Value();
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out = Value(true);
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out = Value(false);
        return true;
      case '-':
        // The minus is consumed already; number steps back one byte to include it in the text it
        // converts.
        ++i_;
        return number(false, out);
      case '"': {
        ++i_;
        std::string str;
        if (!string(str)) return false;
        out.data = std::move(str);
        return true;
      }
      case '[': return array(out);
      case '{': return object(out);
      default:
        if (c >= '0' && c <= '9') return number(true, out);
        return fail_peek("expected value");
    }
  }

  bool array(Value& out) {
    if (!enter()) return false;
    ++i_;
    Array items;
    bool first = true;
    for (;;) {
      int c = skip_ws();
      // The closing bracket is accepted here only before a comma has been read, which covers the
      // empty list and the end after an element. In [,1] the comma reaches value and fails as an
      // expected value.
      if (c == ']') break;
      if (c == -1) return fail_peek("EOF while parsing a list");
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        c = skip_ws();
        if (c == ']') return fail_peek("trailing comma");
        if (c == -1) return fail_peek("EOF while parsing a value");
      }
      first = false;
      // The element is parsed in place. Nested calls write only inside that element and never grow
      // this vector, so the reference stays valid throughout.
      items.emplace_back();
      if (!value(items.back())) return false;
    }
    ++i_;  // ']'
    leave();
    // The finished list is stored only after its bracket has been seen, so a failed array leaves
    // the target unassigned.
    out.data = std::move(items);
    return true;
  }

  // After '{' or ',': reads the key of the next pair. Returns 1 for a key, 0 at '}', -1 on failure.
  int next_key(bool& first, std::string& key) {
    int c = skip_ws();
    // The brace is left unconsumed; the caller steps over it and then calls leave.
    if (c == '}') return 0;
    if (c == -1) {
      fail_peek("EOF while parsing an object");
      return -1;
    }
    if (!first) {
      if (c != ',') {
        fail_peek("expected `,` or `}`");
        return -1;
      }
      ++i_;
      c = skip_ws();
    }
    first = false;
    if (c == '"') {
      ++i_;
      // Clearing matters twice: the caller may have moved the key away, and string appends to what
      // it is given.
      key.clear();
      return string(key) ? 1 : -1;
    }
    // A brace at this point can only follow a comma, because one without a comma has returned 0
    // above.
    if (c == '}')
      fail_peek("trailing comma");
    else if (c == -1)
      fail_peek("EOF while parsing a value");
    else
      fail_peek("key must be a string");
    return -1;
  }

  bool colon() {
    int c = skip_ws();
    if (c == ':') {
      ++i_;
      return true;
    }
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
  }

  // The closing of an object whose pairs have all been read ('}' is next after whitespace).
  void close_object() {
    if (skip_ws() == '}') ++i_;
  }

  bool object(Value& out) {
    if (!enter()) return false;
    ++i_;
    Object members;
    bool first = true;
    std::string key;
    for (;;) {
      int r = next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (!colon()) return false;
      // Pairs are appended without a search for an equal key, which keeps text order and
      // duplicates.
      members.emplace_back(std::move(key), Value());
      if (!value(members.back().second)) return false;
    }
    ++i_;  // '}'
    leave();
    out.data = std::move(members);
    return true;
  }

  // The body of a string after its opening quote; escapes resolved, UTF-8 checked.
  bool string(std::string& out) {
    // start marks the first byte not yet copied. Plain bytes are appended in whole runs, at an
    // escape or at the closing quote, rather than one by one.
    size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        // The check runs on the complete result, once the quote has been consumed, so the reported
        // position is behind the string and not at the bad byte.
        if (!zarv_base::is_valid_utf8(out)) return fail("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (!escape(out)) return false;
        start = i_;
        continue;
      }
      // Stepping over the control byte first makes the reported column include it.
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool hex4(uint32_t& n) {
    // The cursor never passes the end, so the subtraction cannot wrap. With fewer than four bytes
    // left the text counts as ended, even if a closing quote is among them.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    n = 0;
    // A bad digit is only noted, so that all four bytes are consumed and the error position lies
    // behind the whole group.
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else {
        ok = false;
        d = 0;
      }
      n = n * 16 + d;
    }
    i_ += 4;
    if (!ok) return fail("invalid escape");
    return true;
  }

  bool escape(std::string& out) {
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    uint32_t n;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      zarv_base::append_utf8(out, static_cast<char32_t>(n));
      return true;
    }
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    if (s_[i_] != '\\') {
      ++i_;
      return fail("unexpected end of hex escape");
    }
    ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    if (s_[i_] != 'u') {
      ++i_;
      return fail("unexpected end of hex escape");
    }
    ++i_;
    uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give 0x3D shifted to 0xF400, joined with 0x200 to
    // 0xF600, plus 0x10000 makes U+1F600.
    char32_t cp = static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    zarv_base::append_utf8(out, cp);
    return true;
  }

  bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // A number after its optional minus sign.
  bool number(bool positive, Value& out) {
    // The number's text starts at the minus sign if there was one, so to_double sees the sign too.
    size_t begin = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[i_++];
    if (c == '0') {
      // A leading zero must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
      if (digit_at(i_)) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (digit_at(i_)) ++i_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit_at(i_)) {
        if (i_ < s_.size()) return fail_peek("invalid number");
        return fail_peek("EOF while parsing a value");
      }
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      char d = s_[i_++];
      if (d < '0' || d > '9') return fail("invalid number");
      while (digit_at(i_)) ++i_;
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    if (!is_float) {
      std::string_view digits = positive ? text : text.substr(1);
      // The magnitude is read unsigned and the sign applied afterwards, which lets one conversion
      // serve both integer ranges.
      uint64_t mag = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (r.ec == std::errc()) {
        if (positive) {
          out.data = mag;
          return true;
        }
        // The limit is 2^63, the magnitude of the smallest int64_t. Negating in unsigned
        // arithmetic avoids signed overflow: for -5 it yields 2^64 - 5, which converts to -5.
        if (mag != 0 && mag <= (uint64_t{1} << 63)) {
          out.data = static_cast<int64_t>(0 - mag);
          return true;
        }
        if (mag == 0) {
          // An integer cannot hold the sign of -0, so it becomes a double.
          out.data = -0.0;
          return true;
        }
      }
      // Beyond 64 bits (or -0): a float.
    }
    // Integers too large for their range lose precision here rather than fail:
    // 18446744073709551616 becomes a double.
    return to_double(text, out);
  }

  bool to_double(std::string_view text, Value& out) {
    double d = 0;
    // from_chars reports overflow and underflow with the same code and leaves d unchanged, so the
    // scan below has to tell the two apart from the text.
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc() && std::isfinite(d)) {
      out.data = d;
      return true;
    }
    // Out of range: overflow is an error, underflow is zero.
    bool negative = text[0] == '-';
    // For 123e400 the point is at 3 and the first non-zero digit at 0, giving 3 - 0 - 1 + 400 =
    // 402, an overflow. For 0.001e-400 it is 1 - 3 - 1 - 400 = -403, an underflow.
    long long first_digit_exp = 0;  // decimal exponent of the first non-zero digit
    {
      size_t k = negative ? 1 : 0;
      long long pos = 0;  // digits before the point seen so far
      long long point = -1;
      long long first_nz = -1;
      for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
        if (text[k] == '.') {
          point = pos;
          continue;
        }
        if (text[k] != '0' && first_nz < 0) first_nz = pos;
        ++pos;
      }
      if (point < 0) point = pos;
      long long exp = 0;
      if (k < text.size()) {
        ++k;
        bool eneg = false;
        if (text[k] == '+' || text[k] == '-') eneg = text[k++] == '-';
        for (; k < text.size(); ++k) {
          exp = exp * 10 + (text[k] - '0');
          // Capping at each digit keeps an exponent of any length from overflowing exp.
          if (exp > 100000000) exp = 100000000;
        }
        if (eneg) exp = -exp;
      }
      if (first_nz < 0) {
        out.data = negative ? -0.0 : 0.0;
        return true;
      }
      first_digit_exp = point - first_nz - 1 + exp;
    }
    // Only values outside the double range get this far, so the sign of the exponent is enough to
    // decide; no exact limit is needed.
    if (first_digit_exp > 0) return fail("number out of range");
    out.data = negative ? -0.0 : 0.0;
    return true;
  }

  // The tag's value in a whole message: a string naming a variant, nothing else.
  bool tag_name(std::span<const std::string_view> names, size_t& variant) {
    int c = skip_ws();
    Value came;
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case '"': {
        ++i_;
        std::string name;
        if (!string(name)) return false;
        // Names are compared with the unescaped string, and the index of the first match becomes
        // the variant.
        for (size_t k = 0; k < names.size(); ++k)
          if (names[k] == name) {
            variant = k;
            return true;
          }
        return fail_fixed(unknown_variant(name, names));
      }
      // Containers are refused at their opening bracket without being read, while the scalars
      // below are read whole because the message quotes their value.
      case '[': return fail_fixed(invalid_type_text("sequence", "variant identifier"));
      case '{': return fail_fixed(invalid_type_text("map", "variant identifier"));
      case 'n':
      case 't':
      case 'f':
      case '-':
        if (!value(came)) return false;
        return fail_fixed(invalid_type(came, "variant identifier"));
      default:
        if (c >= '0' && c <= '9') {
          if (!value(came)) return false;
          return fail_fixed(invalid_type(came, "variant identifier"));
        }
        return fail_peek("expected value");
    }
  }

  bool tagged(std::string_view tag_key, std::span<const std::string_view> names, std::string_view expecting,
              TaggedText& out) {
    int c = skip_ws();
    if (c == '{') {
      if (!enter()) return false;
      ++i_;
      Object rest;
      bool first = true;
      bool have_tag = false;
      std::string key;
      for (;;) {
        int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        // The tag may come after other pairs, so those are buffered in rest until the variant is
        // known. Only a second tag is refused here; other repeated keys stay in rest for the
        // variant's reader.
        if (key == tag_key) {
          if (have_tag) {
            close_object();
            return fail_fixed(duplicate_field(tag_key));
          }
          if (!colon()) return false;
          if (!tag_name(names, out.variant)) return false;
          have_tag = true;
          continue;
        }
        if (!colon()) return false;
        rest.emplace_back(std::move(key), Value());
        if (!value(rest.back().second)) return false;
      }
      ++i_;  // '}'
      leave();
      if (!have_tag) return fail_fixed(missing_field(tag_key));
      out.rest.data = std::move(rest);
      // The offset lies just past the closing brace. What follows it is not checked here, so that
      // errors in the variant's own fields can be reported before trailing characters.
      out.end = i_;
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      ++i_;
      int d = skip_ws();
      // An empty list has no first element to serve as the tag, so it fails like an object without
      // the tag key.
      if (d == ']') {
        ++i_;
        return fail_fixed(missing_field(tag_key));
      }
      if (d == -1) return fail_peek("EOF while parsing a list");
      if (!tag_name(names, out.variant)) return false;
      // The other elements, read as the rest of the list.
      Array items;
      // The tag has been read, so every further element must start with a comma: ["a",1,2] leaves
      // [1,2] in rest, and ["a"] leaves an empty list.
      for (;;) {
        int e = skip_ws();
        if (e == ']') break;
        if (e == -1) return fail_peek("EOF while parsing a list");
        if (e != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        e = skip_ws();
        if (e == ']') return fail_peek("trailing comma");
        if (e == -1) return fail_peek("EOF while parsing a value");
        items.emplace_back();
        if (!value(items.back())) return false;
      }
      ++i_;
      leave();
      out.rest.data = std::move(items);
      out.end = i_;
      return true;
    }
    // Any other value is read whole, then refused.
    Value came;
    // Reading the value first lets malformed text fail with its own syntax error instead of a type
    // error.
    if (!value(came)) return false;
    return fail_fixed(invalid_type(came, std::string("internally tagged enum ") + std::string(expecting)));
  }

 private:
  std::string_view s_;
  // Offset of the next unread byte, at most the size of the text.
  size_t i_ = 0;
  // Containers that may still be opened, plus one; enter lowers it and leave raises it.
  int depth_ = MAX_DEPTH;
  JsonError err_;
};

}  // namespace

JsonResult<void> check_trailing(std::string_view text, size_t end) {
  size_t i = end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  if (i >= text.size()) return {};
  // This parser reads nothing; it only turns the offset into a line and column of the full text.
  Parser p(text);
  p.set_error_at(std::min(text.size(), i + 1), "trailing characters");
  return std::unexpected(p.take_error());
}

JsonResult<Value> parse_value(std::string_view text) {
  Parser p(text);
  Value v;
  if (!p.value(v)) return std::unexpected(p.take_error());
  // Checked after the value succeeded, so an error inside the value takes precedence over one
  // behind it.
  if (auto t = check_trailing(text, p.index()); !t) return std::unexpected(std::move(t.error()));
  return v;
}

zarv_base::Result<Value> parse(std::string_view text) {
  auto r = parse_value(text);
  if (!r) return std::unexpected(r.error().to_error());
  return std::move(*r);
}

JsonResult<TaggedText> parse_tagged(std::string_view text, std::string_view tag_key,
                                    std::span<const std::string_view> names, std::string_view expecting) {
  Parser p(text);
  TaggedText out;
  if (!p.tagged(tag_key, names, expecting, out)) return std::unexpected(p.take_error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_quoted(std::string& out, std::string_view s) {
  // Outside bytes are made text before they get here; should invalid UTF-8 slip through
  // anyway, it is written lossily rather than as JSON that no reader accepts.
  std::string repaired;
  // The repaired copy is declared outside this block because s is pointed at it and used until the
  // end of the function.
  if (!zarv_base::is_valid_utf8(s)) {
    repaired = zarv_base::lossy_utf8(s);
    s = repaired;
  }
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    // Bytes from 0x80 up pass through as well, so multi-byte characters are copied unchanged
    // within a run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::newline_indent(size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  // key has already written the comma and indentation and counted the member, so the value after
  // it must add nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no container open this is the top-level value, which takes no separator.
  if (counts_.empty()) return;
  // The count is tested before it is raised: the first element gets no comma, each later one does.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indented_) newline_indent(counts_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::u64(uint64_t n) {
  before_value();
  // Twenty digits, or nineteen and a sign, are the longest 64-bit integers, so the conversion
  // always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}
void Writer::i64(int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}
void Writer::f64(double d) {
  // This must come before before_value, since null calls it too and a second call would count the
  // element twice and write a stray comma.
  if (!std::isfinite(d)) return null();
  before_value();
  out_ += format_double(d);
}
void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed only after before_value, so the container is first counted as an element of its parent
  // and then starts its own count at 0.
  counts_.push_back(0);
}
void Writer::key(std::string_view k) {
  // Needs an open object, as back on an empty stack is undefined. The member is counted here, not
  // when its value is written.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indented_) newline_indent(counts_.size());
  append_quoted(out_, k);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() {
  size_t n = counts_.back();
  // Popping first makes the stack size the parent's level, where the closing brace belongs. The
  // count is kept to leave an empty object as {} on one line.
  counts_.pop_back();
  if (indented_ && n > 0) newline_indent(counts_.size());
  out_.push_back('}');
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}
void Writer::end_array() {
  size_t n = counts_.back();
  counts_.pop_back();
  if (indented_ && n > 0) newline_indent(counts_.size());
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(*v.as_bool()); break;
    case Value::Kind::U64: u64(*v.as_u64()); break;
    case Value::Kind::I64: i64(*v.as_i64()); break;
    case Value::Kind::Double: f64(*v.as_double()); break;
    case Value::Kind::String: string(*v.as_string()); break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : *v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      // Pairs go out in stored order with duplicates kept, so a parsed object is written with the
      // same keys in the same sequence.
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}
std::string to_indented(const Value& v) {
  std::string out;
  // The indented form differs only in whitespace, and no line feed is added after the last
  // bracket.
  Writer w(out, true);
  w.value(v);
  return out;
}

}  // namespace zarv_proto::json
