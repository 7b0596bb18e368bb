#pragma once
// The USB recovery budget of one port: at most one power cycle per outage and one every
// 300 s, rebuilt from the port's journal after a restart. Pure: callers pass the times.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "store/event.h"

namespace zarv_daemon::actor::recovery {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds ABSENT_BEFORE_CYCLE{5};
inline constexpr std::chrono::seconds BETWEEN_CYCLES{300};
inline constexpr std::chrono::seconds NOT_BEFORE{30};
inline constexpr std::chrono::seconds REARM_AFTER{30};
inline constexpr std::chrono::seconds WAIT_FOR_DEVICE{15};

struct Budget {
  std::optional<Instant> absent_since;
  std::optional<Instant> present_since;
  std::optional<Instant> not_before;
  std::optional<Instant> last_cycle;
  bool spent = false;

  // Whether a power cycle is due now. `absent`: no node bound and no device open; `present`:
  // a device is open; `allowed`: recovery is configured and permitted now.
  bool due(Instant now, bool absent, bool present, bool allowed);

  // Reserves an attempt (also when the attempt then cannot be made).
  void reserve(Instant now);

  // The budget after the journal's recovery events, oldest first.
  static Budget restore(std::span<const zarv_store::Event> events, Instant now, int64_t wall_now_ns);
  // The budget when the journal could not be read: as if a cycle had just been made.
  static Budget unreadable(Instant now);
};

}  // namespace zarv_daemon::actor::recovery
