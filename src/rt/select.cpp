/*
 * Lets one task sleep on several wait lists at once. A slot's wake sets a flag and wakes the
 * waiter; the flag keeps a wake that arrives before wait() from being lost.
 */
#include "rt/select.h"

#include <algorithm>

namespace zarv_rt {

Select::Slot::Slot(Select& sel) : sel_(&sel) { sel.slots_.push_back(this); }

Select::Slot::~Slot() {
  disarm();
  if (sel_) std::erase(sel_->slots_, this);
}

void Select::Slot::disarm() {
  if (list) list->unlink_standing(this);
}

void Select::Slot::arm(detail::WaitList& waits, bool first) {
  disarm();
  waits.link_standing(this, first);
}

void Select::Slot::complete(detail::error_code, bool) {
  // Woken (or the channel went away): the slot has left the list already.
  list = nullptr;
  if (sel_) sel_->wake();
}

Select::~Select() {
  for (Slot* s : slots_) {
    s->disarm();
    // A slot may outlive its select; with this pointer cleared, its destructor leaves slots_
    // alone.
    s->sel_ = nullptr;
  }
}

void Select::wake() {
  woken_ = true;
  waits_.wake_one();
}

asio::awaitable<void> Select::wait() {
  if (!woken_) {
    detail::error_code ec;
    co_await waits_.async_wait(0, asio::redirect_error(asio::use_awaitable, ec));
  }
  woken_ = false;
}

void Select::disarm_all() {
  for (Slot* s : slots_) s->disarm();
  woken_ = false;
}

}  // namespace zarv_rt
