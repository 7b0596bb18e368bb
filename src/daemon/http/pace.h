#pragma once
// How many requests the web service starts per second, over all its connections.
//
// The web service shares the one io thread with the port readers. A client that sends requests
// as fast as they are answered would otherwise take as much of that thread as it likes, and a
// busy port's recording would slow down with it (on a real UART, bytes the kernel can't hold
// are lost). Past a burst, each further request waits its turn at a steady rate: a page, its
// API calls and agents' tool calls stay far below it, a flood is held to a bounded share.
#include <algorithm>
#include <chrono>
#include <optional>

namespace zarv_daemon::http {

class RequestPace {
 public:
  using Clock = std::chrono::steady_clock;

  RequestPace(double per_second, double burst) : rate_(per_second), burst_(burst), room_(burst) {}

  // Takes one request's place and returns how long to wait before starting it (zero while the
  // burst has room). Waits queue up in order: each caller is told a later time than the last.
  // As take, but a turn later than `limit` from now is not taken: none then, and the caller is
  // refused rather than held (its connection would be held without end while a crowd queues).
  std::optional<Clock::duration> take_within(Clock::time_point now, Clock::duration limit) {
    Clock::duration wait = take(now);
    if (wait <= limit) return wait;
    room_ += 1;
    return std::nullopt;
  }

  Clock::duration take(Clock::time_point now) {
    if (seen_) {
      double earned = std::chrono::duration<double>(now - last_).count() * rate_;
      if (earned > 0) room_ = std::min(burst_, room_ + earned);
    }
    seen_ = true;
    last_ = std::max(last_, now);
    room_ -= 1;
    if (room_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-room_ / rate_));
  }

 private:
  double rate_;
  double burst_;
  double room_;
  Clock::time_point last_{};
  bool seen_ = false;
};

// The service's pace: well above what people and agents ask for, well below what one busy
// io thread could answer.
inline constexpr double REQUESTS_PER_SECOND = 500;
inline constexpr double REQUEST_BURST = 100;

}  // namespace zarv_daemon::http
