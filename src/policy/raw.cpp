/*
 * Unescapes raw input and feeds two readings of it, as sent and after line editing, through
 * append_segments into one shared collector, whose list is the result.
 */
#include "policy/raw.h"

#include "base/utf8.h"
#include "policy/candidates.h"
#include "policy/segment.h"
#include "proto/control.h"

namespace zarv_policy {
namespace {

void append_segments(detail::Candidates& out, const std::string& text) {
  // The allowance is shared by the segments of one reading and starts afresh for the other.
  size_t room = MAX_DERIVED;
  for (auto& seg : segments(text).list) {
    std::string unquoted = unquote_shell(seg);
    out.add(seg);
    out.add(std::move(unquoted));
    out.add_unwrapped(seg, room);
  }
}

}  // namespace

std::string edit_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '\x08' || c == '\x7f') {
      // Typing `rmx` and then 0x7f gives `rm`. After a line end the erase is swallowed, so an
      // earlier line cannot be changed.
      if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.pop_back();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> raw_candidates(std::string_view escaped) {
  // Input whose escapes cannot be read has no raw reading; refusing it is the sender's business.
  auto bytes = zarv_proto::control::unescape(escaped);
  if (!bytes) return {};
  detail::Candidates out;
  append_segments(out, zarv_base::lossy_utf8(*bytes));
  append_segments(out, zarv_base::lossy_utf8(edit_line(*bytes)));
  return out.list();
}

}  // namespace zarv_policy
