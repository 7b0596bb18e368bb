// Matching devices to ports: one enumeration (on the blocking pool), then every port whose
// answer changed is told its device, or why it has none.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/core/actor_link.h"
#include "daemon/core/daemon.h"
#include "rt/blocking.h"

namespace zarv_daemon::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto SAFETY_RESCAN = 60s;
}  // namespace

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

asio::awaitable<void> Daemon::rescan_loop() {
  using namespace asio::experimental::awaitable_operators;
  auto keep = shared_from_this();
  auto changed = device_changed_;
  asio::steady_timer timer(ex_);
  for (;;) {
    if (stopping_) co_return;
    co_await rescan();
    // The change watch says when devices come and go; enumerating costs a walk of the device
    // tree, so the time-based look is only a rare safety net and an idle daemon stays idle.
    timer.expires_after(SAFETY_RESCAN);
    auto woke = co_await (changed->notified() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) {
      // Let a burst of notifications from one plug or unplug settle.
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace zarv_daemon::daemon
