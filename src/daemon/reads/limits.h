#pragma once
// The bounds of the log reads: what a request may ask for and how far a scan may go.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zarv_daemon::agent {

inline constexpr uint64_t BUDGET_MIN = 256;
inline constexpr uint64_t BUDGET_MAX = 131072;
inline constexpr uint32_t TAIL_LINES_MAX = 10000;
inline constexpr uint64_t TAIL_WINDOW = 2ull << 20;
inline constexpr uint64_t READ_SCAN_MIN = 65536;
inline constexpr uint64_t SEARCH_REPLY_BUDGET = 131072;
inline constexpr std::chrono::milliseconds WAIT_MAX{90000};
inline constexpr uint64_t WAIT_BACKLOG_MAX = 2ull << 20;
inline constexpr uint64_t WAIT_HISTORY_MAX = 1ull << 20;
inline constexpr uint64_t WAIT_HISTORY_KEEP = 512ull << 10;
// The daemon's waits on one port pass over new lines at most this often: a flood's head
// changes are then taken many at a time, and the passes' trips between the io thread and the
// pool stay few. Far below what an agent notices, and what even a flood records meanwhile
// stays far below the backlog a wait may have.
inline constexpr std::chrono::milliseconds WAIT_PASS_SPACING{5};
inline constexpr size_t TIMELINE_PORTS_MAX = 32;
inline constexpr uint64_t TIMELINE_WINDOW = 2ull << 20;

// A reply's text budget from the request's `max_bytes`.
constexpr uint64_t text_budget(uint32_t max_bytes) { return std::clamp<uint64_t>(max_bytes, BUDGET_MIN, BUDGET_MAX); }

// Bytes one `read` scans: enough for a full page even of short lines.
constexpr uint64_t read_scan(uint64_t budget) { return std::max(READ_SCAN_MIN, 4 * budget); }

// The later of `start` and `window` bytes before `head`.
constexpr uint64_t window_start(uint64_t start, uint64_t head, uint64_t window) {
  return std::max(start, head > window ? head - window : 0);
}

constexpr std::chrono::milliseconds wait_limit(uint64_t timeout_ms) {
  return timeout_ms >= static_cast<uint64_t>(WAIT_MAX.count()) ? WAIT_MAX
                                                                : std::chrono::milliseconds(timeout_ms);
}

}  // namespace zarv_daemon::agent
