#pragma once
// The capture of one exec transaction's output: when it is complete and what it was. Pure:
// the port actor feeds it the device output and the time, and asks it when to look again.
//
// A command is complete once, after the command's echo, the console shows a prompt again
// (an unfinished last line that is a prompt). With an exit-status marker, the prompt must
// follow the marker line or come at least 600 ms after the write. Completion is declared
// 80 ms after the prompt is recognised; new output withdraws it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "proto/omitted.h"
#include "text/line.h"

namespace zarv_daemon::capture {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr uint64_t FEED_LIMIT = 4194304;
inline constexpr size_t LINE_LIMIT = 16384;
inline constexpr size_t ECHO_LINES = 6;
inline constexpr size_t NEEDLE_CHARS = 24;
inline constexpr std::chrono::milliseconds ECHO_WAIT{400};
inline constexpr std::chrono::milliseconds MARKER_WAIT{600};
inline constexpr std::chrono::milliseconds SETTLE{80};

// What the capture gives the transaction's result.
struct Result {
  std::string output;
  std::optional<std::string> prompt;
  std::optional<int32_t> exit_status;
  std::optional<zarv_proto::Omitted> omitted;
};

struct Capture {
  std::optional<size_t> body_start;   // first output line after the echo
  std::optional<size_t> marker_line;  // the marker line, once seen
  zarv_text::LineShaper shaper;
  std::vector<zarv_text::Line> lines;  // completed lines, at most LINE_LIMIT
  std::string command;                 // the written text, trimmed
  std::optional<int32_t> exit_status;
  std::optional<Instant> written_at;  // set by the actor once the command is fully written
  std::optional<Instant> done_at;     // complete at this time; cleared by new output
  zarv_base::Regex marker;            // null without a marker token
  zarv_base::Regex prompt;            // the port's prompt pattern, or null
  uint64_t received = 0;
  bool limited = false;
  bool echo_missed = false;  // no echo within ECHO_WAIT; a marked one may still come

  // `start`: the log cursor where the transaction started; `written`: the text written for
  // the command (with the marker when one was added); `token`: the marker token.
  static Capture make(uint64_t start, std::string_view written, std::optional<std::string_view> token,
                      zarv_base::Regex prompt);

  // A chunk of device output that arrived at `now`.
  void feed(std::string_view chunk, Instant now);
  // Settles echo, marker and completion.
  void evaluate(Instant now);
  // When evaluate must run again without new output.
  std::optional<Instant> next_check() const;
  // The output within `budget` bytes, the prompt, the exit status and what was left out.
  Result result(uint64_t budget) const;

  // Whether the unfinished last line is a prompt.
  bool at_prompt() const;
};

// Whether `text`, an unfinished console line, is a prompt: it matches the port's prompt
// pattern or, without one, classifies as one of the prompt-like contexts.
bool is_prompt(std::string_view text, const zarv_base::Regex& prompt);

}  // namespace zarv_daemon::capture
