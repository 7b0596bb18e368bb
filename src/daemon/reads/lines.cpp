/*
 * Turns omissions and times into reply fields, and decides what a pattern is tested on: the
 * recorded line, or a masked copy when there are expressions to mask with.
 */
#include "daemon/reads/lines.h"

#include <re2/re2.h>

#include "config/redact.h"

namespace zarv_daemon::agent {

zarv_proto::Omitted to_omitted(const zarv_text::Omission& o) {
  return zarv_proto::Omitted{static_cast<uint32_t>(std::min<uint64_t>(o.lines, UINT32_MAX)), o.from, o.to};
}

std::string clock_text(int64_t time_ns) {
  // "[HH:MM:SS.mmm] " without its brackets and space.
  return zarv_text::timestamp_prefix(time_ns).substr(1, 12);
}

zarv_text::LineView masked_view(std::vector<zarv_base::Regex> exprs) {
  // An empty view is how line_matches knows to search the recorded text directly, without copying
  // each line.
  if (exprs.empty()) return {};
  return [exprs = std::move(exprs)](std::string_view line) {
    std::string text(line);
    config::mask(text, exprs);
    return text;
  };
}

bool line_matches(const re2::RE2& re, const std::string& text, const zarv_text::LineView& view) {
  if (view) return zarv_base::regex_search(re, view(text));
  return zarv_base::regex_search(re, text);
}

}  // namespace zarv_daemon::agent
