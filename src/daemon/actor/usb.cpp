// The tick's USB recovery steps: harvesting a finished power cycle, waiting for the device
// after one, and starting one when the budget says it is due.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/utf8.h"
#include "daemon/actor/actor_impl.h"

namespace zarv_daemon::actor {

namespace {

std::string outcome_debug(const zarv_base::Result<zarv_serial::recovery::Outcome>& r) {
  if (!r) return fmt::format("Err({})", zarv_base::debug_quote(r.error().display()));
  if (auto* s = std::get_if<zarv_serial::recovery::Skipped>(&*r))
    return fmt::format("Ok(Skipped({}))", zarv_base::debug_quote(s->reason));
  return "Ok(Cycled)";
}

}  // namespace

// Checked before a cycle starts and again on each harvest, so a change such as lending or freezing
// the port also cancels a running job.
bool Actor::recovery_allowed() const {
  return settings_.usb_recovery.has_value() && open_wanted_ && !lent_ && !frozen_ && !problem_;
}

asio::awaitable<void> Actor::recovery_harvest(Instant t) {
  // This only asks the task to stop. The job stays in recovery_ until the task reports done, which
  // keeps a second one from starting.
  if (!recovery_allowed() && recovery_) recovery_->cancel->store(true);
  // `result` is a plain field written by the pool thread; it may be read only after `done` is seen
  // true.
  if (!recovery_ || !recovery_->state->done.load()) co_return;
  RecoveryJob job = std::move(*recovery_);
  recovery_.reset();
  bool cancelled = job.cancel->load();
  auto result = std::move(job.state->result);
  job.cancel.reset();  // harvested: nothing left to cancel
  // Set for every outcome, including a skip.
  budget_.not_before = t + recovery::NOT_BEFORE;
  // The result has three layers: empty when the task threw something unknown, an error when it
  // failed, else Cycled or Skipped.
  if (result && *result && std::holds_alternative<zarv_serial::recovery::Cycled>(**result)) {
    budget_.spent = true;
    budget_.last_cycle = t;
    // A cancelled cycle still spends the budget, but no wait for the device is started.
    if (cancelled) {
      event("usb_recovery", "cancelled; USB port power restored");
    } else {
      event("usb_recovery", "USB port power cycled for 15 s; waiting for the configured serial device to open");
      recovery_wait_ = t + recovery::WAIT_FOR_DEVICE;
    }
  } else if (result && *result) {
    // A skip gives the attempt back, unlike a cycle or a failure, which both leave the budget
    // spent.
    budget_.spent = false;
    budget_.last_cycle.reset();
    event("usb_recovery_skipped", std::get<zarv_serial::recovery::Skipped>(**result).reason);
  } else {
    budget_.spent = true;
    budget_.last_cycle = t;
    std::string text = result ? result->error().display() : std::string("the recovery task failed");
    event("usb_recovery_failed", text);
  }
  co_await maybe_open();
}

void Actor::recovery_wait_step(Instant t) {
  if (!recovery_wait_) return;
  // The open device is tested before the deadline, so one that is open on the very tick the wait
  // runs out counts as recovered.
  if (device_open()) {
    event("usb_recovered", "the configured serial device returned and opened");
    recovery_wait_.reset();
  } else if (t >= *recovery_wait_) {
    event("usb_recovery_failed",
          "USB power was restored but the configured serial device did not open within 15 s; no further cycles in "
          "this outage");
    recovery_wait_.reset();
  }
}

void Actor::recovery_budget_step(Instant t) {
  // Taken before due(), which can clear `spent`; the comparison afterwards detects the rearming.
  // due() therefore runs on each call, even while a job or a wait is pending.
  bool was_spent = budget_.spent;
  bool due = budget_.due(t, !node_ && !device_open(), device_open(), recovery_allowed());
  if (was_spent && !budget_.spent) event("usb_recovery_rearmed", "serial port remained open for 30 s; cooldown still applies");
  if (!due || recovery_ || recovery_wait_) return;
  // The attempt is reserved and its record written and synced before the job is posted. If either
  // log step fails, no cycle starts.
  budget_.reserve(t);
  const auto& rec = *settings_.usb_recovery;
  auto logged = log_.event("usb_recovery_started",
                           fmt::format("checking hub pair 0x{:08x}/0x{:08x}, port {}; cycling only if eligible",
                                       rec.usb2_hub, rec.usb3_hub, rec.port));
  zarv_base::Status synced = logged ? log_.sync() : zarv_base::Status(std::unexpected(logged.error()));
  if (!synced) {
    spdlog::warn("{}: USB recovery could not reserve its attempt: {}", name_, synced.error().display());
    return;
  }
  if (!deps_.blocking || !deps_.source) return;
  auto state = std::make_shared<RecoveryJob::State>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The task does not capture the actor: `state` and `cancel` are shared, and `rec`, though a
  // reference here, is copied, so later settings changes do not reach the running job.
  asio::post(*deps_.blocking, [state, cancel, source = deps_.source, rec] {
    try {
      state->result.emplace(source->recover_usb(rec, cancel));
    } catch (const std::exception& e) {
      state->result.emplace(std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, e.what())));
    } catch (...) {
      state->result.reset();
    }
    // Stored last, after the result is in place, and also reached when recover_usb throws;
    // otherwise harvest would never collect the job and recovery_stop would keep waiting.
    state->done.store(true);
  });
  recovery_.emplace(std::move(state), std::move(cancel));
}

// Cancels a running job and polls every 50 ms until its task is done, then logs the outcome.
// Unlike the harvest, it leaves the budget alone and does not try to open the device.
asio::awaitable<void> Actor::recovery_stop() {
  if (!recovery_) co_return;
  recovery_->cancel->store(true);
  while (!recovery_->state->done.load()) co_await sleep(std::chrono::milliseconds(50));
  RecoveryJob job = std::move(*recovery_);
  recovery_.reset();
  auto result = std::move(job.state->result);
  job.cancel.reset();
  if (result && *result && std::holds_alternative<zarv_serial::recovery::Cycled>(**result))
    event("usb_recovery", "daemon stopping; USB port power restored");
  else if (result && *result)
    event("usb_recovery_skipped", std::get<zarv_serial::recovery::Skipped>(**result).reason);
  else if (result)
    event("usb_recovery_failed", fmt::format("daemon stopping: {}", outcome_debug(*result)));
  else
    event("usb_recovery_failed", "daemon stopping: the recovery task failed");
}

}  // namespace zarv_daemon::actor
