/*
 * Rewrites the Perl shorthands of a pattern into Unicode character classes, then hands the result
 * to RE2. compile_regex runs translate_pattern first, so RE2 sees only the translated text, and
 * returns a shared handle whose expression regex_search can run. The rewriter checks no syntax
 * itself: what it does not recognise is copied through for RE2 to judge.
 */
#include "base/regex.h"

#include <re2/re2.h>

namespace zarv_base {
namespace {

// The White_Space property as class members.
constexpr std::string_view kSpaceMembers = R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kWordMembers = R"(\p{L}\p{M}\p{Nd}\p{Pc})";

}  // namespace

// A single pass whose main state is in_class, since a shorthand needs brackets of its own outside
// a class but not inside one: `\s+` gets the members in new brackets, `[\s,]` gets the bare
// members.
std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // A lone backslash at the end has no partner, so it skips this branch and is copied for RE2 to
    // report.
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      ++i;
      switch (e) {
        case 'd': out += "\\p{Nd}"; break;
        case 'D': out += "\\P{Nd}"; break;
        case 's':
          if (in_class) out += kSpaceMembers;
          else (out += "[") += std::string(kSpaceMembers) + "]";
          break;
        case 'S':
          if (in_class) out += "\\S";  // a complement cannot be spelled inside a class
          else (out += "[^") += std::string(kSpaceMembers) + "]";
          break;
        case 'w':
          if (in_class) out += kWordMembers;
          else (out += "[") += std::string(kWordMembers) + "]";
          break;
        case 'W':
          if (in_class) out += "\\W";
          else (out += "[^") += std::string(kWordMembers) + "]";
          break;
        default:
          out.push_back('\\');
          out.push_back(e);
          // Copy \p{...} / \x{...} bodies whole so their braces are not misread.
          if ((e == 'p' || e == 'P' || e == 'x') && i + 1 < p.size() && p[i + 1] == '{') {
            size_t close = p.find('}', i + 1);
            if (close != std::string_view::npos) {
              out.append(p.substr(i + 1, close - i));
              i = close;
            }
          }
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A leading ^ and a leading ] belong to the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      // In `[]a]` the first ] is a literal; taken as the end, it would clear in_class too early.
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    // A POSIX name such as [:alpha:] is copied whole, because its own ] would otherwise end the
    // class.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        out.append(p.substr(i, close + 2 - i));
        i = close + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

Result<Regex> compile_regex(std::string_view pattern, RegexOptions options) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_max_mem(options.max_mem);
  std::string translated = translate_pattern(pattern);
  auto re = std::make_shared<const RE2>(translated, o);
  // With RE2's logging off, this text is the caller's only account of a bad pattern.
  if (!re->ok()) return fail(ErrorKind::InvalidInput, re->error());
  return Regex(std::move(re));
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace zarv_base
