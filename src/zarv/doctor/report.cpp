/*
 * Keeps the findings under the section current when they arrive, printing them at once in text
 * mode or rendering them together as JSON at the end.
 */
#include "zarv/doctor/report.h"

#include "base/fmt.h"
#include "proto/json.h"

namespace zarv::doctor {

std::string_view mark(std::string_view level) {
  if (level == "ok") return "\u2713";
  if (level == "warn") return "!";
  return "\u00b7";
}

void Report::section(std::string name) {
  section_ = std::move(name);
  if (!json_) print_(section_ + "\n");
}

void Report::push(std::string level, std::string text, std::optional<std::string> fix) {
  // Done first, so that an empty fix gives neither an arrow line nor a JSON member.
  if (fix && fix->empty()) fix.reset();
  if (!json_) {
    std::string lines = fmt::format("  {} {}\n", mark(level), text);
    if (fix) lines += fmt::format("    \u2192 {}\n", *fix);
    print_(lines);
  }
  // Must come after the printing, since the strings it moves away are still read there.
  checks_.push_back(Check{section_, std::move(level), std::move(text), std::move(fix)});
}

std::string Report::ending() const {
  if (!json_) return warnings_ == 0 ? "\nAll good.\n" : fmt::format("\n{} thing(s) to look at.\n", warnings_);
  std::string out;
  zarv_proto::json::Writer w(out, true);
  w.begin_array();
  for (const Check& c : checks_) {
    w.begin_object();
    w.member("section", c.section);
    w.member("level", c.level);
    w.member("text", c.text);
    w.member_if("fix", c.fix);
    w.end_object();
  }
  w.end_array();
  out += '\n';
  return out;
}

}  // namespace zarv::doctor
