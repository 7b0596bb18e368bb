#pragma once
// The filter for replayed output: some USB serial adapters deliver the same output again
// after a stall, faster than the line could carry it. The read loop asks, for every chunk,
// how many leading bytes are such a replay and drops them; the filter keeps a report of what
// it dropped for the journal ("glitch"). Pure: one per open device, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarv_daemon::replay {

inline constexpr uint64_t MIN_PERIOD = 4;
inline constexpr uint64_t MAX_PERIOD = 64;
inline constexpr uint64_t LOCK_BYTES = 64;
inline constexpr size_t HISTORY = 256;
// The most a terminal hands out per read: reads are checked in slices of this size.
inline constexpr size_t SLICE = 4096;
inline constexpr double SLACK = 8192.0;
inline constexpr int64_t WINDOW_GAP_NS = 249'999'999;

struct Report {
  std::string sample;  // one period of the repeated text
  uint64_t dropped = 0;
  double seconds = 0;
  // "the adapter's driver repeated "…" for 1.5 s, faster than the line can carry; Zarv
  // dropped N bytes of copies"
  std::string describe() const;
};

struct Replays {
  bool locked = false;
  uint64_t period = 0;
  bool candidate_open = false;
  uint64_t candidate_period = 0;
  uint64_t candidate_bytes = 0;
  std::string history;
  std::string sample;
  int64_t window_start = 0;
  uint64_t window_bytes = 0;
  int64_t last_time = 0;
  uint64_t dropped = 0;
  int64_t first_drop = 0;
  int64_t last_drop = 0;

  // How many leading bytes of `chunk` (arrived at `now`, ns since the epoch) to drop, with
  // the line carrying `rate` bytes per second (0: no filtering).
  uint64_t phantom(std::string_view chunk, int64_t now, uint32_t rate);
  // The pending report once the replay is over (or at once with `force`).
  std::optional<Report> take_report(bool force);
};

}  // namespace zarv_daemon::replay
