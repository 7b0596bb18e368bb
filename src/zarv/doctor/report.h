#pragma once
// The doctor's findings: each recorded with the section it belongs to, printed at once in
// text mode, or all together as one JSON array.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::doctor {

struct Check {
  std::string section;
  std::string level;  // "ok", "warn" or "note"
  std::string text;
  std::optional<std::string> fix;  // never empty
};

class Report {
 public:
  // `print` receives text mode's lines as they come; nothing is printed in JSON mode.
  Report(bool json, std::function<void(std::string_view)> print) : json_(json), print_(std::move(print)) {}

  // Starts a section; text mode prints its name on a line of its own.
  void section(std::string name);
  void ok(std::string text) { push("ok", std::move(text)); }
  void note(std::string text) { push("note", std::move(text)); }
  // A finding that needs attention: counted, and always with a fix.
  void warn(std::string text, std::string fix) {
    ++warnings_;
    push("warn", std::move(text), std::move(fix));
  }
  // Records a finding; an empty fix counts as none.
  void push(std::string level, std::string text, std::optional<std::string> fix = std::nullopt);

  // After the last section: the empty line and "All good." or "N thing(s) to look at.", or,
  // in JSON mode, the whole array, indented, with its newline.
  std::string ending() const;
  uint8_t exit_status() const { return warnings_ == 0 ? 0 : 1; }

  const std::vector<Check>& checks() const { return checks_; }
  uint64_t warnings() const { return warnings_; }

 private:
  bool json_;
  std::function<void(std::string_view)> print_;
  std::string section_;
  std::vector<Check> checks_;
  uint64_t warnings_ = 0;
};

// The mark of a level in text mode: "✓", "!" or "·".
std::string_view mark(std::string_view level);

}  // namespace zarv::doctor
