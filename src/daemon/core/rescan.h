#pragma once
// When the daemon enumerates devices: once at start, after each change the device watch
// reports, and otherwise only rarely, as a safety net; an idle daemon does not walk the
// device tree.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/actor/clock.h"
#include "rt/notify.h"

namespace zarv_daemon::daemon {

struct RescanTiming {
  std::chrono::milliseconds settle{50};  // a burst of changes from one plug or unplug settles
  std::chrono::seconds safety{60};       // a look without any change reported
};

// Runs `rescan`, then again after every wake-up of `changed` (once the burst settled) and at
// the latest `timing.safety` after the last one; ends once `stopping()` before a rescan.
boost::asio::awaitable<void> follow_device_changes(std::shared_ptr<zarv_rt::Notify> changed,
                                                   std::shared_ptr<actor::Clock> clock, RescanTiming timing,
                                                   std::function<boost::asio::awaitable<void>()> rescan,
                                                   std::function<bool()> stopping);

}  // namespace zarv_daemon::daemon
