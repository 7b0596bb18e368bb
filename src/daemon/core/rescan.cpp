// Matching devices to ports: one enumeration (on the blocking pool), then every port whose
// answer changed is told its device, or why it has none.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/core/actor_link.h"
#include "daemon/core/daemon.h"
#include "daemon/core/rescan.h"
#include "rt/blocking.h"

namespace zarv_daemon::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Daemon::rescan() {
  auto keep = shared_from_this();
  // Named, not a temporary inside co_await (g++ 12 destroys those twice).
  auto work = [src = source_] { return src->enumerate(); };
  auto found = co_await zarv_rt::run_blocking(*pool_, std::move(work));
  if (!found) {
    spdlog::warn("device enumeration failed: {}", found.error().display());
    co_return;
  }
  inner_.nodes = std::move(*found);
  for (auto& [name, entry] : inner_.ports) {
    Answer a = answer_for(entry.match, inner_.nodes);
    if (entry.told && *entry.told == a.told) continue;
    entry.told = a.told;
    link::device(entry.handle.tx, std::move(a.node), std::move(a.told.problem));
  }
}

asio::awaitable<void> follow_device_changes(std::shared_ptr<zarv_rt::Notify> changed,
                                            std::shared_ptr<actor::Clock> clock, RescanTiming timing,
                                            std::function<asio::awaitable<void>()> rescan,
                                            std::function<bool()> stopping) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (stopping()) co_return;
    co_await rescan();
    // The change watch says when devices come and go; enumerating costs a walk of the device
    // tree, so the time-based look is only a rare safety net and an idle daemon stays idle.
    auto woke = co_await (changed->notified() || clock->sleep_for(timing.safety));
    if (woke.index() == 0) co_await clock->sleep_for(timing.settle);
  }
}

asio::awaitable<void> Daemon::rescan_loop() {
  auto keep = shared_from_this();
  // Named, not temporaries inside co_await (g++ 12 destroys those twice).
  std::function<asio::awaitable<void>()> each = [this]() -> asio::awaitable<void> { co_await rescan(); };
  std::function<bool()> stopping = [this] { return stopping_; };
  std::shared_ptr<actor::Clock> clock = actor::steady_clock();
  co_await follow_device_changes(device_changed_, std::move(clock), RescanTiming{}, std::move(each),
                                 std::move(stopping));
}

}  // namespace zarv_daemon::daemon
