// A port's USB recovery: harvesting a finished power cycle, waiting for the device after one,
// and starting one when the budget says it is due.
#include "daemon/actor/recovery.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/utf8.h"

namespace zarv_daemon::actor {

namespace {

// Only stop() calls this, and only on a result that holds an error. The text therefore reads like
// Err("..."), and the two Ok forms are there for completeness.
std::string outcome_debug(const zarv_base::Result<zarv_serial::recovery::Outcome>& r) {
  if (!r) return fmt::format("Err({})", zarv_base::debug_quote(r.error().display()));
  if (auto* s = std::get_if<zarv_serial::recovery::Skipped>(&*r))
    return fmt::format("Ok(Skipped({}))", zarv_base::debug_quote(s->reason));
  return "Ok(Cycled)";
}

}  // namespace

// The job itself stays in place, so running() keeps the device closed until harvest() takes the
// outcome. Clearing the wait means that neither a return nor a failure to return is journaled for
// the old settings.
void Recovery::reconfigured() {
  if (job_) job_->cancel->store(true);
  wait_.reset();
}

void Recovery::cancel() {
  if (job_) job_->cancel->store(true);
}

// `done` is checked before `result` is touched. The pool thread writes `result` first and `done`
// last, so once the flag reads true the plain, unlocked `result` can be read here.
bool Recovery::harvest(Instant t, const Journal& journal) {
  if (!job_ || !job_->state->done.load()) return false;
  Job job = std::move(*job_);
  // The move left the old Job with a null cancel pointer, so destroying it does not raise the
  // flag. That matters because the next line reads the flag to learn whether somebody asked for a
  // cancel.
  job_.reset();
  bool cancelled = job.cancel->load();
  auto result = std::move(job.state->result);
  job.cancel.reset();  // harvested: nothing left to cancel
  // Set for every outcome, a skip or a failure included, and counted from the harvest rather than
  // from the start.
  budget_.not_before = t + recovery::NOT_BEFORE;
  if (result && *result && std::holds_alternative<zarv_serial::recovery::Cycled>(**result)) {
    budget_.spent = true;
    budget_.last_cycle = t;
    if (cancelled) {
      journal.event("usb_recovery", "cancelled; USB port power restored");
    } else {
      journal.event("usb_recovery",
                    "USB port power cycled for 15 s; waiting for the configured serial device to open");
      wait_ = t + recovery::WAIT_FOR_DEVICE;
    }
  } else if (result && *result) {
    // A skip cycled nothing, so the attempt is given back. Only `not_before` from above still
    // spaces out the next one.
    budget_.spent = false;
    budget_.last_cycle.reset();
    journal.event("usb_recovery_skipped", std::get<zarv_serial::recovery::Skipped>(**result).reason);
  } else {
    // A failure counts as a cycle. An empty `result` means the task threw something that is not a
    // std::exception, so there is no error text to show.
    budget_.spent = true;
    budget_.last_cycle = t;
    std::string text = result ? result->error().display() : std::string("the recovery task failed");
    journal.event("usb_recovery_failed", text);
  }
  return true;
}

void Recovery::wait_step(Instant t, bool open, const Journal& journal) {
  if (!wait_) return;
  // Tested before the deadline: a device that is open at the very tick the wait runs out counts as
  // recovered.
  if (open) {
    journal.event("usb_recovered", "the configured serial device returned and opened");
    wait_.reset();
  } else if (t >= *wait_) {
    journal.event("usb_recovery_failed",
                  "USB power was restored but the configured serial device did not open within 15 s; no further "
                  "cycles in this outage");
    wait_.reset();
  }
}

void Recovery::budget_step(Instant t, bool absent, bool open, bool allowed,
                           const std::optional<zarv_serial::recovery::UsbRecovery>& settings,
                           const Journal& journal, boost::asio::thread_pool* pool,
                           const std::shared_ptr<source::DeviceSource>& source) {
  // due() can clear `spent` itself, so the old value has to be read first to notice the rearming.
  bool was_spent = budget_.spent;
  bool due = budget_.due(t, absent, open, allowed);
  if (was_spent && !budget_.spent)
    journal.event("usb_recovery_rearmed", "serial port remained open for 30 s; cooldown still applies");
  if (!due || job_ || wait_ || !settings) return;
  // None of the returns below takes the reservation back, so an attempt that could not be
  // journaled is not simply tried again at the next tick.
  budget_.reserve(t);
  const auto& rec = *settings;
  auto logged = journal.log.event("usb_recovery_started",
                                  fmt::format("checking hub pair 0x{:08x}/0x{:08x}, port {}; cycling only if eligible",
                                              rec.usb2_hub, rec.usb3_hub, rec.port));
  zarv_base::Status synced = logged ? journal.log.sync() : zarv_base::Status(std::unexpected(logged.error()));
  if (!synced) {
    spdlog::warn("{}: USB recovery could not reserve its attempt: {}", journal.port, synced.error().display());
    return;
  }
  if (!pool || !source) return;
  auto state = std::make_shared<Job::State>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The task holds its own copies of the settings and shared pointers, so it can finish even after
  // this Recovery is destroyed. Destroying the Job only raises the cancel flag.
  boost::asio::post(*pool, [state, cancel, source, rec] {
    try {
      state->result.emplace(source->recover_usb(rec, cancel));
    } catch (const std::exception& e) {
      state->result.emplace(std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, e.what())));
    } catch (...) {
      state->result.reset();
    }
    state->done.store(true);
  });
  job_.emplace(std::move(state), std::move(cancel));
}

// There is no time limit: the flag only asks, and the loop ends when the task has set `done`.
// Nothing may harvest the job meanwhile, since the loop reads `job_` again after every sleep.
// Unlike harvest(), this leaves the budget untouched.
boost::asio::awaitable<void> Recovery::stop(Clock& clock, const Journal& journal) {
  if (!job_) co_return;
  job_->cancel->store(true);
  while (!job_->state->done.load()) {
    // A wait cut short (the task aborted) polls again like one that ran out.
    try {
      co_await clock.sleep_for(std::chrono::milliseconds(50));
    } catch (const boost::system::system_error&) {
    }
  }
  Job job = std::move(*job_);
  job_.reset();
  auto result = std::move(job.state->result);
  job.cancel.reset();
  if (result && *result && std::holds_alternative<zarv_serial::recovery::Cycled>(**result))
    journal.event("usb_recovery", "daemon stopping; USB port power restored");
  else if (result && *result)
    journal.event("usb_recovery_skipped", std::get<zarv_serial::recovery::Skipped>(**result).reason);
  else if (result)
    journal.event("usb_recovery_failed", fmt::format("daemon stopping: {}", outcome_debug(*result)));
  else
    journal.event("usb_recovery_failed", "daemon stopping: the recovery task failed");
}

}  // namespace zarv_daemon::actor
