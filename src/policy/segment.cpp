/*
 * Splits a command line into simple commands and reads single commands with quotes and escapes
 * resolved. segments leaves quotes and backslashes as written, so that its pieces can still be
 * read by literal_words, unquote_shell or shell_words, which remove them. All four are single
 * passes steered by two flags, single and dbl, which are never both set, because each quote mark
 * is plain text inside the other kind. literal_words gives up on doubtful input, while the other
 * two readers return what they can.
 */
#include "policy/segment.h"

#include "base/utf8.h"

namespace zarv_policy {
namespace {

// One character of the text: its scalar (U+FFFD for an invalid sequence) and its bytes as
// written, so that invalid input passes through unchanged.
struct Char {
  char32_t c;
  std::string_view bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  // Needs a character to be left; callers make sure of it with done() or with a peek() that
  // matched. The bytes are the slice that decode_one moved pos_ across.
  Char next() {
    size_t start = pos_;
    auto c = zarv_base::decode_one(text_, pos_);
    return Char{c.value_or(zarv_base::REPLACEMENT_CHARACTER), text_.substr(start, pos_ - start)};
  }
  // The scalar of the next character without taking it, or 0 at the end.
  char32_t peek() const {
    if (done()) return 0;
    size_t p = pos_;
    auto c = zarv_base::decode_one(text_, p);
    return c.value_or(zarv_base::REPLACEMENT_CHARACTER);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

void append_collapsed_blank(std::string& out) {
  // Drops leading blanks and turns a run into one space. A quoted or escaped space already at the
  // end counts as part of the run.
  if (!out.empty() && out.back() != ' ') out.push_back(' ');
}

bool is_glob_or_group(char32_t c) {
  switch (c) {
    case U'(': case U')': case U'*': case U'?': case U'[': case U']': case U'{': case U'}': case U'~':
      return true;
    default:
      return false;
  }
}

// After a backslash outside single quotes: inside double quotes only these lose the backslash.
bool escapable_in_double(char32_t c) { return c == U'"' || c == U'$' || c == U'\\' || c == U'`'; }

}  // namespace

Segments segments(std::string_view line) {
  Segments out;
  std::string piece;
  bool single = false, dbl = false;
  auto end_piece = [&] {
    std::string_view t = zarv_base::trim(piece);
    // t is a view into piece, so it has to be copied into the list before piece is cleared.
    if (!t.empty()) out.list.emplace_back(t);
    piece.clear();
  };

  Reader r(line);
  while (!r.done()) {
    Char ch = r.next();
    char32_t c = ch.c;
    // Handled before the switch because inside single quotes even a backslash is plain text; only
    // the next `'` has a meaning.
    if (single) {
      piece.append(ch.bytes);
      if (c == U'\'') single = false;
      continue;
    }
    // Outside quotes or inside double quotes.
    switch (c) {
      case U'\n':
      case U'\r':
      case U';':
        if (dbl) piece.append(ch.bytes);
        else end_piece();
        break;
      case U'&':
      case U'|':
        if (dbl) {
          piece.append(ch.bytes);
        } else {
          end_piece();
          // Takes `&&` or `||` as one separator. A differing mark, as in `|&`, stays and ends the
          // next piece, which is empty and therefore dropped.
          if (r.peek() == c) r.next();
        }
        break;
      case U'<':
      case U'>':
        piece.append(ch.bytes);
        // Flagged but not a place to split: `echo a > b` stays one segment with its `>` in it.
        if (!dbl) out.unsupported = true;
        break;
      case U'`':
        piece.append(ch.bytes);
        // Flagged inside double quotes too, since a shell still substitutes there.
        out.unsupported = true;
        break;
      case U'$':
        piece.append(ch.bytes);
        if (r.peek() == U'(') out.unsupported = true;
        break;
      case U'"':
        piece.append(ch.bytes);
        dbl = !dbl;
        break;
      case U'\'':
        piece.append(ch.bytes);
        if (!dbl) single = true;
        break;
      case U'\\':
        piece.append(ch.bytes);
        // The escaped character is taken along without being looked at, so `a\;b` stays one piece
        // and `\"` opens no quote.
        if (!r.done()) piece.append(r.next().bytes);
        break;
      default:
        piece.append(ch.bytes);
    }
  }
  end_piece();
  // The text after an open quote has already been listed as part of the last piece; the flag tells
  // that its split is uncertain.
  if (single || dbl) out.unsupported = true;
  return out;
}

std::optional<std::string> literal_words(std::string_view segment) {
  std::string out;
  bool single = false, dbl = false;
  Reader r(segment);
  while (!r.done()) {
    Char ch = r.next();
    char32_t c = ch.c;
    // Control characters refuse the segment even inside quotes. Only a tab may pass, as a blank or
    // as quoted text.
    if (c != U'\t' && zarv_base::is_control(c)) return std::nullopt;
    bool quoted = single || dbl;
    if (is_blank(c) && !quoted) {
      append_collapsed_blank(out);
    } else if (is_glob_or_group(c) && !quoted) {
      return std::nullopt;
    } else if ((c == U'$' || c == U'`') && !single) {
      // Double quotes do not stop expansion, so `"$x"` has no literal form, while `'$x'` and `\$x`
      // both read as `$x`.
      return std::nullopt;
    } else if (c == U'\'') {
      if (dbl) out.append(ch.bytes);
      else single = !single;
    } else if (c == U'"') {
      if (single) out.append(ch.bytes);
      else dbl = !dbl;
    } else if (c == U'\\' && !single) {
      if (r.done()) return std::nullopt;
      Char e = r.next();
      if (zarv_base::is_control(e.c)) return std::nullopt;
      // Inside double quotes `\$` becomes `$` but `\n` keeps its backslash; outside quotes the
      // backslash always goes.
      if (dbl && !escapable_in_double(e.c)) out.append(ch.bytes);
      out.append(e.bytes);
    } else {
      out.append(ch.bytes);
    }
  }
  if (single || dbl) return std::nullopt;
  return std::string(zarv_base::trim(out));
}

// The same pass as literal_words without its refusals: `$`, globs and control characters are kept
// as text, and an open quote runs to the end. For example, `r''m  -rf "$d"` gives `rm -rf $d`.
std::string unquote_shell(std::string_view segment) {
  std::string out;
  bool single = false, dbl = false;
  Reader r(segment);
  while (!r.done()) {
    Char ch = r.next();
    char32_t c = ch.c;
    bool quoted = single || dbl;
    if (is_blank(c) && !quoted) {
      append_collapsed_blank(out);
    } else if (c == U'\'') {
      if (dbl) out.append(ch.bytes);
      else single = !single;
    } else if (c == U'"') {
      if (single) out.append(ch.bytes);
      else dbl = !dbl;
    } else if (c == U'\\' && !single) {
      if (r.done()) break;  // a trailing backslash is dropped
      Char e = r.next();
      if (dbl && !escapable_in_double(e.c)) out.append(ch.bytes);
      out.append(e.bytes);
    } else {
      out.append(ch.bytes);
    }
  }
  return std::string(zarv_base::trim(out));
}

std::vector<std::string> shell_words(std::string_view segment) {
  // Every character with a meaning here is ASCII, and UTF-8 never uses ASCII bytes inside a
  // longer sequence, so reading bytes gives the same words as reading characters.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, single = false, dbl = false;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if ((c == ' ' || c == '\t') && !single && !dbl) {
      if (in_word) words.push_back(std::move(word));
      // The word may just have been moved from, which leaves its value unspecified, so it is
      // cleared before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '\\' && !single) {
      // Leaves before in_word is set: `a\` gives the word `a`, but a lone `\` gives no word.
      if (i + 1 == segment.size()) break;  // a trailing backslash is dropped
      char e = segment[++i];
      if (dbl && !escapable_in_double(static_cast<unsigned char>(e))) word.push_back(c);
      word.push_back(e);
    } else if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else {
      word.push_back(c);
    }
    // Quote marks reach this line as well, so `a '' b` gives three words, the middle one empty.
    in_word = true;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace zarv_policy
