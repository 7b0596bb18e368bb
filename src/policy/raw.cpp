#include "policy/raw.h"

#include "base/utf8.h"
#include "policy/candidates.h"
#include "policy/segment.h"

namespace zarv_policy {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_segments(detail::Candidates& out, const std::string& text) {
  for (auto& seg : segments(text).list) {
    std::string unquoted = unquote_shell(seg);
    out.add(std::move(seg));
    out.add(std::move(unquoted));
  }
}

}  // namespace

std::optional<std::string> unescape_raw(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;  // trailing backslash
    char e = s[++i];
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case 'e': out.push_back('\x1b'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        if (s.size() - i - 1 < 2) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string edit_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '\x08' || c == '\x7f') {
      if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.pop_back();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> raw_candidates(std::string_view escaped) {
  auto bytes = unescape_raw(escaped);
  if (!bytes) return {};
  detail::Candidates out;
  append_segments(out, zarv_base::lossy_utf8(*bytes));
  append_segments(out, zarv_base::lossy_utf8(edit_line(*bytes)));
  return out.list();
}

}  // namespace zarv_policy
