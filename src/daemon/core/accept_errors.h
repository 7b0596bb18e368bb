#pragma once
// Repeated failures of one listener's accept (out of file descriptors, typically, which
// fails every retry): the first is logged, then at most one line per window saying how many
// more came, so the daemon's log does not fill with the same line several times a second.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarv_daemon {

inline constexpr std::chrono::seconds ACCEPT_ERROR_WINDOW{60};

class AcceptErrors {
 public:
  using Clock = std::chrono::steady_clock;

  // The line to log for a failure at `now`, or nothing when it is held back.
  std::optional<std::string> failed(Clock::time_point now, std::string_view error);

 private:
  std::optional<Clock::time_point> reported_at_;
  uint64_t held_back_ = 0;
};

}  // namespace zarv_daemon
