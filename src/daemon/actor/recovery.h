#pragma once
// A port's USB recovery: the budget of power cycles, the cycle running on the blocking pool,
// and the wait for the device after one. The actor asks it at every tick; it owns all of its
// state.
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "daemon/actor/budget.h"
#include "daemon/actor/clock.h"
#include "daemon/actor/journal.h"
#include "serial/device_source.h"
#include "serial/recovery.h"
#include "serial/usb_recovery.h"

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::actor {

class Recovery {
 public:
  explicit Recovery(recovery::Budget budget) : budget_(std::move(budget)) {}

  // A power cycle is on the blocking pool: the device must not be opened meanwhile.
  bool running() const { return job_.has_value(); }

  // Whether the recovery has anything to look at as time passes: it is configured, a cycle
  // runs or was just made, or a spent budget waits to be rearmed.
  bool busy(bool configured) const { return configured || job_ || wait_ || budget_.spent; }

  // The recovery settings changed: a running cycle is cancelled and the wait for the device
  // after one ends.
  void reconfigured();

  // Asks a running cycle to stop (recovery is no longer allowed).
  void cancel();

  // Takes the outcome of a finished cycle and journals it: true when one was harvested (the
  // device may be opened again).
  bool harvest(Instant now, const Journal& journal);

  // After a cycle: journals the device's return (`open`), or that it did not come back.
  void wait_step(Instant now, bool open, const Journal& journal);

  // Starts a power cycle on `pool` when the budget says one is due. `absent`: no node bound
  // and no device open; `open`: a device is open; `allowed`: recovery is configured and
  // permitted now. The attempt is journaled and synced before the cycle starts.
  void budget_step(Instant now, bool absent, bool open, bool allowed, const std::optional<zarv_serial::recovery::UsbRecovery>& settings,
                   const Journal& journal, boost::asio::thread_pool* pool,
                   const std::shared_ptr<source::DeviceSource>& source);

  // Cancels a running cycle, waits until it ended (polling `clock`) and journals how.
  boost::asio::awaitable<void> stop(Clock& clock, const Journal& journal);

 private:
  // A power cycle on the blocking pool; its cancel flag is the only state it shares.
  struct Job {
    struct State {
      std::atomic<bool> done{false};
      std::optional<zarv_base::Result<zarv_serial::recovery::Outcome>> result;  // written before `done`
    };
    std::shared_ptr<State> state;
    std::shared_ptr<std::atomic<bool>> cancel;
    ~Job() {
      if (cancel) cancel->store(true);
    }
    Job(std::shared_ptr<State> s, std::shared_ptr<std::atomic<bool>> c) : state(std::move(s)), cancel(std::move(c)) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;
  };

  recovery::Budget budget_;
  std::optional<Job> job_;
  std::optional<Instant> wait_;  // waiting for the device after a cycle, until then
};

}  // namespace zarv_daemon::actor
