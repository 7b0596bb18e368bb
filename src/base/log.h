#pragma once
// The structured logger (spdlog). The level comes from ZARV_LOG (error, warn, info, debug,
// trace; default info).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/fmt.h"

namespace zarv_base {

// Sets up the default logger on standard error, or on `log_file` when given (created 0600).
// Returns false with a text when the file cannot be opened.
bool init_logging(const std::optional<std::string>& log_file, std::string* error = nullptr);
spdlog::level::level_enum level_from_env();

// How a message reaches the log: line feed, carriage return and tab as \n \r \t, other C0 and
// C1 controls and DEL as \u{hex}, a byte that is not UTF-8 as \xhh; everything else as it is.
void append_log_escaped(std::string& out, std::string_view text);

// A line that may repeat many times a second (a failing accept, a refused client, a client's
// notice): the first is logged, then at most one line per window saying how many more came,
// so that whoever causes them cannot fill the log. Time is the caller's.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Repeats(Clock::duration window) : window_(window) {}

  // The line to log for an occurrence at `now`, or nothing when it is held back.
  std::optional<std::string> failed(Clock::time_point now, std::string_view line);

 private:
  Clock::duration window_;
  std::optional<Clock::time_point> reported_at_;
  uint64_t held_back_ = 0;
};

}  // namespace zarv_base
