#pragma once
// One port's recording, pass by pass: each pass writes what was recorded since the last one.
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "store/log_reader.h"
#include "zarv/log/formatter.h"

namespace zarv::log {

inline constexpr uint64_t ONE_READ_MAX = 256u << 10;

// Where `zarv log PORT` starts: the last `lines` lines (50 by default) without `since`, else
// "start", "c:CURSOR" or a duration ago.
zarv_base::Result<uint64_t> start_position(const zarv_store::LogReader& reader, const std::optional<std::string>& since,
                                           std::optional<uint32_t> lines, int64_t now_ns);

class OnePort {
 public:
  OnePort(zarv_store::LogReader reader, uint64_t start, Formatter& fmt, bool events, uint64_t read_max = ONE_READ_MAX)
      : reader_(std::move(reader)), pos_(start), fmt_(fmt), events_(events), read_max_(read_max) {}

  // Reads the journal: everything on the first call, later only events newer than the last
  // one seen.
  zarv_base::Status load_events();
  // Writes what lies between the position and the head, with the events at their cursors.
  zarv_base::Status pass();

  uint64_t position() const { return pos_; }

 private:
  zarv_store::LogReader reader_;
  uint64_t pos_;
  Formatter& fmt_;
  bool events_;
  uint64_t read_max_;
  std::deque<zarv_store::Event> pending_;
  std::optional<int64_t> last_event_time_;
  bool events_loaded_ = false;
};

}  // namespace zarv::log
