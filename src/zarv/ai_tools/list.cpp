/*
 * Renders agent statuses for people or programs and prints them. run_list collects one status per
 * agent in table order, listing turns them into text lines or a JSON array, and print sends the
 * finished string out in one go.
 */
#include "zarv/ai_tools/list.h"

#include <cerrno>
#include <cstdio>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv::ai_tools {

std::string list_line(const Status& s) {
  std::string_view marker;
  std::string text;
  // The order of the tests matters: an outdated or connected entry is reported as such even if the
  // agent isn't installed, and only what remains is split by `installed`.
  if (s.state == "outdated") {
    marker = "!";
    text = fmt::format("{} \u2014 zarv agents connect {}", s.note.value_or(""), s.id);
  } else if (s.state == "connected" && !s.note) {
    marker = "\u2713";
    text = fmt::format("connected as {}{}", s.principal, s.skill ? ", with the zarv-console skill" : "");
  } else if (s.state == "connected") {
    marker = "!";
    text = fmt::format("disabled \u2014 {}", *s.note);
  } else if (s.installed) {
    marker = "\u00b7";
    text = fmt::format("not connected \u2014 zarv agents connect {}", s.id);
  } else {
    marker = " ";
    text = "not installed";
  }
  std::string name = s.name;
  size_t chars = zarv_base::count_chars(name);
  // Padding counts characters, not bytes: a name of 6 characters gets 9 spaces, and one of 15 or
  // more gets none.
  if (chars < 15) name.append(15 - chars, ' ');
  return fmt::format("{} {} {}\n", marker, name, text);
}

std::string listing(const std::vector<Status>& statuses, bool json) {
  std::string out;
  if (json) {
    zarv_proto::json::Writer w(out, true);
    w.begin_array();
    for (const Status& s : statuses) write_status(w, s);
    w.end_array();
    out += '\n';
    return out;
  }
  for (const Status& s : statuses) out += list_line(s);
  return out;
}

zarv_base::Status run_list(bool json) {
  std::vector<Status> statuses;
  for (const Agent& a : AGENTS) statuses.push_back(status(a));
  return print(listing(statuses, json));
}

zarv_base::Status print(std::string_view text) {
  // Output is buffered, so an error such as a full disk may show only at the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return zarv_base::fail_errno(errno);
  return {};
}

}  // namespace zarv::ai_tools
