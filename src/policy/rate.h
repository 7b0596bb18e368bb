#pragma once
// Per-principal write limits of one port: writes and bytes admitted within the last minute.
// No lock of its own (the daemon serialises checks); the time comes from the caller's
// monotonic clock so that the limiter stays a pure state machine.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarv_policy {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration WINDOW = std::chrono::seconds(60);
  static constexpr size_t MAX_PRINCIPALS = 4096;

  // Admits and records the write, or returns the refusal text (a refused write is not
  // recorded). The write count is checked before the bytes.
  std::optional<std::string> check(Clock::time_point now, std::string_view principal, uint32_t bytes,
                                   uint32_t txn_per_min, uint32_t bytes_per_min);

  // Principals holding at least one write in the window (as of the last check).
  size_t principals() const { return writes_.size(); }

 private:
  struct Write {
    Clock::time_point at;
    uint32_t bytes;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void expire(Clock::time_point now);

  std::unordered_map<std::string, std::deque<Write>, Hash, std::equal_to<>> writes_;
  // The earliest time of any held write: while it is younger than the window nothing can
  // expire, and the walk over every principal is skipped.
  std::optional<Clock::time_point> oldest_;
};

}  // namespace zarv_policy
