#pragma once
// Select: one task waits until any of several channels may have something, without a
// coroutine, a timer or a cancellation per channel. The task arms a slot on each channel it
// cares about and waits once; the first armed channel to wake ends the wait. Arming
// allocates nothing, and a channel's wake only marks the select and resumes its task once.
//
//   zarv_rt::Select sel;
//   zarv_rt::Select::Slot on_frames(sel), on_status(sel);
//   for (;;) {
//     if (/* something is ready */) { sel.disarm_all(); ...; continue; }
//     frames.listen(on_frames);
//     status.listen(on_status, typed);   // `first`: woken before the channel's other waiters
//     co_await sel.wait();
//   }
//
// A wake means "look again": the task checks its channels before it waits. A slot is woken
// once per arming and then has left the channel; arm it again before the next wait. One task
// waits on a select at a time. Everything runs on the one io thread.
//
// Cancellation: a cancelled wait() returns quietly (a task that races the wait with a timer
// loses it on every wake; an exception each time would cost too much).
#include <vector>

#include "rt/wait_list.h"

namespace zarv_rt {

class Select {
 public:
  class Slot final : public detail::WaitNode {
   public:
    explicit Slot(Select& sel);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    bool armed() const { return list != nullptr; }
    void disarm();
    // For the channels of this folder: stands in `waits` until it wakes.
    void arm(detail::WaitList& waits, bool first);

   private:
    friend class Select;
    void complete(detail::error_code ec, bool from_cancel_handler) override;
    void destroy() override { disarm(); }
    Select* sel_;
  };

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // Returns once an armed slot woke since the previous wait returned (at once when one has).
  asio::awaitable<void> wait();
  // Whether a slot woke since the previous wait returned.
  bool woken() const { return woken_; }
  // Takes every slot out of its channel and forgets their wakes (the task found something
  // without waiting, and looks at its channels again before it next waits).
  void disarm_all();

 private:
  void wake();
  bool woken_ = false;
  std::vector<Slot*> slots_;
  detail::WaitList waits_;
};

}  // namespace zarv_rt
