/*
 * Decodes, checks, cuts, trims and escapes UTF-8 text that may be malformed. Most of the scanning
 * rests on decode_one, which moves its position forward by at least one byte even on bad input, so
 * the loops end and each bad sequence counts as one unit. Character properties come from binary
 * searches in sorted range tables. The display functions at the end combine both, choosing per
 * character whether to copy, replace or escape it.
 */
#include "base/utf8.h"

#include <algorithm>

namespace zarv_base {
namespace {

// Both ends are inclusive. in_table needs its ranges sorted by lo and disjoint.
struct CodeRange {
  char32_t lo, hi;
};
#include "base/unicode_tables.inc"

template <size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  // Finds the first range that starts after c; only the one before it can hold c. When there is
  // none before, c lies below the whole table.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

// Sorted, disjoint.
constexpr HiddenRange HIDDEN[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
    {0x2028, 0x202E},    // line and paragraph separators; embeddings, overrides, pop
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated format controls
    {0x3164, 0x3164},    // Hangul filler
    {0xFEFF, 0xFEFF},    // zero-width no-break space
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical format controls
    {0xE0000, 0xE007F},  // tags
};

}  // namespace

std::span<const HiddenRange> hidden_ranges() { return HIDDEN; }

// For U+200D the search stops at the range from U+2028, and the range before it, U+200B to U+200F,
// holds the character. U+2010 reaches the same range but lies past its last value, so it is not
// hidden.
bool is_hidden(char32_t c) {
  auto it = std::upper_bound(std::begin(HIDDEN), std::end(HIDDEN), c,
                             [](char32_t v, const HiddenRange& r) { return v < r.first; });
  return it != std::begin(HIDDEN) && c <= std::prev(it)->last;
}

bool has_hidden(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Every hidden character is beyond ASCII: skip plain bytes quickly.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // A bad sequence is stepped over and the scan goes on, so a hidden character after it is still
    // found.
    auto c = decode_one(text, pos);
    if (c && is_hidden(*c)) return true;
  }
  return false;
}

// C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF, so they count
// as invalid along with continuation bytes. The result is never zero, so a caller can advance by
// it.
size_t utf8_seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// The caller must ensure pos < s.size(), as the first byte is read unchecked. E2 82 AC starts with
// the low bits 2, becomes 0x82 after the second byte and 0x20AC after the third.
std::optional<char32_t> decode_one(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t need;
  char32_t cp;
  // These bounds apply to the second byte only. Narrowing them after E0 and F0 excludes overlong
  // forms, after ED the surrogates, and after F4 values above U+10FFFF, so the finished value
  // needs no range check.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= n) {
      // Text that ends inside a sequence uses up all the remaining bytes as one invalid unit.
      pos = i;
      return std::nullopt;
    }
    unsigned char b = p[i];
    if (b < lo || b > hi) {
      pos = i;  // the maximal subpart ends before this byte
      return std::nullopt;
    }
    // Later continuation bytes have the full range again, whatever the lead byte was.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

size_t valid_utf8_prefix(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t start = pos;
    // decode_one has already moved pos past the bad bytes, hence the saved start.
    if (!decode_one(s, pos)) return start;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// Picks the shortest form for the value. It does not check c, which must be a scalar value for the
// output to be well-formed.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Copies valid runs in bulk and puts one mark between them per bad subpart. For 61 E2 82 62 it
// copies `a`, replaces E2 82 by a single U+FFFD, then copies `b`.
void append_lossy_utf8(std::string& out, std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t good = pos + valid_utf8_prefix(s.substr(pos));
    out.append(s.data() + pos, good - pos);
    pos = good;
    if (pos < s.size()) {
      // Called only to move pos past the bad subpart; the empty result is not needed.
      decode_one(s, pos);
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy_utf8(out, s);
  return out;
}

std::u32string to_scalars(std::string_view s) {
  std::u32string out;
  // Each scalar uses at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(decode_one(s, pos).value_or(REPLACEMENT_CHARACTER));
  return out;
}

std::string to_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

size_t count_chars(std::string_view s) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) {
    decode_one(s, pos);
    ++n;
  }
  return n;
}

bool is_char_boundary(std::string_view s, size_t pos) {
  // Both ends of the text are boundaries, and a position past the end is not; this also keeps the
  // byte read below in range.
  if (pos == 0 || pos >= s.size()) return pos <= s.size();
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// In `a€` (61 E2 82 AC) a budget of 3 backs up over AC and 82 to 1, the start of the euro sign.
size_t floor_char_boundary(std::string_view s, size_t budget) {
  if (budget >= s.size()) return s.size();
  while (budget > 0 && !is_char_boundary(s, budget)) --budget;
  return budget;
}

std::string_view cut_at_bytes(std::string_view s, size_t budget) {
  return s.substr(0, floor_char_boundary(s, budget));
}

std::string_view cut_at_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t k = 0; k < n && pos < s.size(); ++k) decode_one(s, pos);
  return s.substr(0, pos);
}

bool is_white_space(char32_t c) { return in_table(WHITE_SPACE, c); }
bool is_grapheme_extend(char32_t c) { return in_table(GRAPHEME_EXTEND, c); }
bool is_printable(char32_t c) { return !in_table(NOT_PRINTABLE, c); }

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    auto c = decode_one(s, next);
    // pos moves only after a white-space character is confirmed, so an invalid sequence stops the
    // trim and stays in the text.
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return s.substr(pos);
}

// Walks backwards by finding a possible lead byte at most four bytes from the end and decoding
// forward from it.
std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t p = start;
    auto c = decode_one(s, p);
    // The decoded character must end exactly at end; otherwise stray continuation bytes after a
    // space would be trimmed along with it.
    if (!c || p != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
// \u{hex}: lower-case hexadecimal without leading zeros, the diagnostic texts' form.
void append_code_mark(std::string& out, char32_t c) {
  static const char* hex = "0123456789abcdef";
  out += "\\u{";
  // Eight digits hold any 32-bit value. They are produced lowest first and written in reverse, and
  // the do loop gives zero one digit.
  char buf[8];
  int n = 0;
  do {
    buf[n++] = hex[c & 0xF];
    c >>= 4;
  } while (c);
  while (n) out.push_back(buf[--n]);
  out.push_back('}');
}
}  // namespace

// No decoding is needed, as every byte of a multi-byte sequence is 0x80 or above. Empty text
// counts as plain.
bool all_plain(std::string_view text) {
  return std::ranges::all_of(text, [](char b) { return is_plain(static_cast<unsigned char>(b)); });
}

std::string replace_controls(std::string_view s, Marks marks) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    auto c = decode_one(s, pos);
    // This mode decides first, so controls and bad bytes get a visible mark here instead of the
    // bare U+FFFD of the other mode.
    if (marks == Marks::beyond_ascii) {
      if (c && is_plain(*c)) out.push_back(static_cast<char>(*c));
      else append_code_mark(out, c.value_or(REPLACEMENT_CHARACTER));
    } else if (!c || is_control(*c))
      append_utf8(out, REPLACEMENT_CHARACTER);
    else if (is_hidden(*c))
      append_code_mark(out, *c);
    else
      out.append(s.data() + start, pos - start);
  }
  return out;
}

}  // namespace zarv_base

namespace zarv_base {
void append_debug_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = decode_one(s, pos).value_or(REPLACEMENT_CHARACTER);
    // Each continue goes to the next character of the outer loop, so a short escape is not escaped
    // again below.
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // A combining mark may be printable, yet shown raw it would merge with the character before
    // it, even the opening quote.
    if (!is_printable(c) || is_grapheme_extend(c)) {
      out += "\\u{";
      char buf[8];
      int n = 0;
      char32_t v = c;
      do {
        buf[n++] = hex[v & 0xF];
        v >>= 4;
      } while (v);
      while (n) out.push_back(buf[--n]);
      out.push_back('}');
    } else if (c == REPLACEMENT_CHARACTER && pos - start != 3) {
      append_utf8(out, REPLACEMENT_CHARACTER);
    } else {
      out.append(s.data() + start, pos - start);
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}
}  // namespace zarv_base
