/*
 * Decides when a port may power-cycle its USB device, from timestamps that due() updates at each
 * call and an allowance that reserve() uses up. restore() rebuilds this state by replaying journal
 * events, mapping their wall-clock ages onto the steady clock.
 */
#include "daemon/actor/budget.h"

namespace zarv_daemon::actor::recovery {

namespace {
// At least `d` since `since`; a difference that would be negative has not elapsed.
bool elapsed(Instant now, Instant since, std::chrono::nanoseconds d) { return now >= since && now - since >= d; }
}  // namespace

bool Budget::due(Instant now, bool absent, bool present, bool allowed) {
  if (present) {
    if (!present_since) present_since = now;
    if (elapsed(now, *present_since, REARM_AFTER)) spent = false;
  } else {
    present_since.reset();
  }
  if (absent && allowed) {
    if (!absent_since) absent_since = now;
    return !spent && elapsed(now, *absent_since, ABSENT_BEFORE_CYCLE) && (!not_before || now >= *not_before) &&
           (!last_cycle || elapsed(now, *last_cycle, BETWEEN_CYCLES));
  }
  // Losing either condition forgets the absence, so the 5 s wait starts over at the next call that
  // has both.
  absent_since.reset();
  return false;
}

void Budget::reserve(Instant now) {
  not_before = now + NOT_BEFORE;
  spent = true;
  last_cycle = now;
}

Budget Budget::restore(std::span<const zarv_store::Event> events, Instant now, int64_t wall_now_ns) {
  Budget b;
  for (const auto& e : events) {
    if (e.kind == "usb_recovery_started" || e.kind == "usb_recovery" || e.kind == "usb_recovery_failed") {
      b.spent = true;
      int64_t age = wall_now_ns - e.t;
      if (age < 0) age = 0;
      // A cycle 100 s old puts last_cycle at now - 100 s, leaving 200 s to wait; from 300 s on it
      // delays nothing, yet spent stays set.
      if (age < std::chrono::duration_cast<std::chrono::nanoseconds>(BETWEEN_CYCLES).count())
        b.last_cycle = now - std::chrono::nanoseconds(age);
      else
        b.last_cycle.reset();
    } else if (e.kind == "usb_recovery_skipped") {
      b.spent = false;
      b.last_cycle.reset();
    } else if (e.kind == "usb_recovery_rearmed") {
      b.spent = false;
    }
  }
  return b;
}

Budget Budget::unreadable(Instant now) {
  Budget b;
  b.reserve(now);
  return b;
}

}  // namespace zarv_daemon::actor::recovery
