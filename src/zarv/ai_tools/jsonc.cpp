/*
 * Reads configuration files that may hold JSONC and reduces them to plain JSON for parse_json.
 * read_json chains the steps: read_text_file loads and checks the bytes, strip_jsonc drops
 * comments and closing commas, and a blank remainder becomes an empty object. Both passes of
 * strip_jsonc hand string literals to copy_string, so nothing inside quotes is taken for syntax.
 */
#include "zarv/ai_tools/jsonc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace zarv::ai_tools {

size_t copy_string(std::string_view text, size_t at, std::string& out) {
  out += text[at];
  size_t i = at + 1;
  while (i < text.size()) {
    char c = text[i];
    // A backslash is copied together with the character after it, so the quote in \" doesn't end
    // the string. If the backslash is the last character, `i` passes the end and the loop stops.
    if (c == '\\') {
      out += c;
      if (i + 1 < text.size()) out += text[i + 1];
      i += 2;
      continue;
    }
    out += c;
    ++i;
    if (c == '"') return i;
  }
  return text.size();
}

namespace {

// The next character at `i` that is not white space, or 0 at the end of the text.
char next_non_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    // Decoding moves `i` on, so `at` keeps the first byte of the character to return.
    size_t at = i;
    std::optional<char32_t> c = zarv_base::decode_one(text, i);
    if (!c || !zarv_base::is_white_space(*c)) return text[at];
  }
  return 0;
}

}  // namespace

Stripped strip_jsonc(std::string_view text) {
  Stripped r;
  std::string pass1;
  pass1.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char c = text[i];
    if (c == '"') {
      i = copy_string(text, i, pass1);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      r.had_comments = true;
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      r.had_comments = true;
      size_t end = text.find('\n', i + 2);
      // The newline stays in the text, so the line structure outlives a line comment.
      i = end == std::string_view::npos ? n : end;
    } else {
      pass1 += c;
      ++i;
    }
  }
  r.text.reserve(pass1.size());
  const std::string_view p = pass1;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '"') {
      i = copy_string(p, i, r.text);
      continue;
    }
    if (c == ',') {
      char next = next_non_space(p, i + 1);
      if (next == '}' || next == ']') {
        ++i;
        continue;
      }
    }
    r.text += c;
    ++i;
  }
  return r;
}

zarv_base::Result<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zarv_base::fail_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal interrupted the read before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return zarv_base::fail_errno(err);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  // The check waits for the whole file, because a character may be split between two reads.
  if (!zarv_base::is_valid_utf8(out))
    return zarv_base::fail(zarv_base::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return out;
}

zarv_base::Result<Json> read_json(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return zarv_base::fail(std::move(text.error()));
  Stripped s = strip_jsonc(*text);
  if (zarv_base::trim(s.text).empty()) return Json(JsonObject{});
  return parse_json(s.text);
}

}  // namespace zarv::ai_tools
