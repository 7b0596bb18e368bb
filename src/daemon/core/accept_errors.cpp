/*
 * Thins out repeated accept failures: the first is returned as it is, later ones are counted, and
 * the first to come once the window has passed returns a line with the count.
 */
#include "daemon/core/accept_errors.h"

#include <fmt/format.h>

namespace zarv_daemon {

std::optional<std::string> AcceptErrors::failed(Clock::time_point now, std::string_view error) {
  if (!reported_at_) {
    reported_at_ = now;
    return std::string(error);
  }
  // Counted before the window test, so the failure that ends a window is part of its own total.
  ++held_back_;
  if (now - *reported_at_ < ACCEPT_ERROR_WINDOW) return std::nullopt;
  std::string line = fmt::format("{} ({} times in the last {} s)", error, held_back_,
                                 std::chrono::duration_cast<std::chrono::seconds>(now - *reported_at_).count());
  held_back_ = 0;
  reported_at_ = now;
  return line;
}

}  // namespace zarv_daemon
