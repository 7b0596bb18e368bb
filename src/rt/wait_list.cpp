/*
 * Ends each suspended operation in one of three ways: a wake, a cancellation or the shutdown of
 * its context. enqueue() links an operation into its FIFO list and into the registry of the
 * context. Waking and cancelling take the node off the list and then call complete(), which for an
 * operation leaves the registry, frees the node and posts the handler, so no waiting coroutine
 * resumes inside the call.
 */
#include "rt/wait_list.h"

namespace zarv_rt::detail {

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::execution_context::id WaitRegistry::id;

void WaitRegistry::add(WaitNode* n) {
  n->registry = this;
  n->reg_prev = nullptr;
  n->reg_next = head_;
  if (head_) head_->reg_prev = n;
  head_ = n;
}

void WaitRegistry::remove(WaitNode* n) {
  if (n->reg_prev)
    n->reg_prev->reg_next = n->reg_next;
  else
    head_ = n->reg_next;
  if (n->reg_next) n->reg_next->reg_prev = n->reg_prev;
  n->reg_prev = n->reg_next = nullptr;
  n->registry = nullptr;
}

void WaitRegistry::shutdown() {
  // Destroying one handler may end coroutines whose primitives wake or fail other waiters;
  // those leave the registry as they complete, so take the head afresh each time.
  while (WaitNode* n = head_) {
    // Clears the registry pointer, so destroy() does not unlink the node from here a second time.
    remove(n);
    if (n->list) n->list->unlink(n);
    n->destroy();
  }
}

WaitList::~WaitList() { wake_all(asio::error::operation_aborted); }

asio::awaitable<void> WaitList::wait(std::size_t want) {
  co_await async_wait(want, asio::use_awaitable);
}

bool WaitList::wake_one(error_code ec) {
  Node* n = head_;
  if (!n) return false;
  unlink(n);
  n->complete(ec, false);
  return true;
}

void WaitList::wake_all(error_code ec) {
  Node* n = head_;
  // Emptied before the loop, so a waiter that queues meanwhile starts a new chain and is not woken
  // here.
  head_ = tail_ = nullptr;
  while (n) {
    Node* next = n->next;
    n->prev = n->next = nullptr;
    n->complete(ec, false);
    n = next;
  }
}

void WaitList::enqueue(Node* n, asio::execution_context& ctx) {
  n->list = this;
  link(n);
  asio::use_service<WaitRegistry>(ctx).add(n);
}

void WaitList::link_standing(Node* n, bool front) {
  n->list = this;
  if (!front || !head_) return link(n);
  n->prev = nullptr;
  n->next = head_;
  head_->prev = n;
  head_ = n;
}

void WaitList::unlink_standing(Node* n) {
  unlink(n);
  n->list = nullptr;
}

void WaitList::cancel(Node* n) {
  unlink(n);
  n->complete(asio::error::operation_aborted, true);
  // Runs after the unlink, so front_want() already gives the next waiter's number.
  if (on_cancel_) on_cancel_(on_cancel_ctx_);
}

void WaitList::link(Node* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_)
    tail_->next = n;
  else
    head_ = n;
  tail_ = n;
}

void WaitList::unlink(Node* n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    head_ = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    tail_ = n->prev;
  n->prev = n->next = nullptr;
}

}  // namespace zarv_rt::detail
