#pragma once
// The waiting machinery under every primitive of this folder: a FIFO list of suspended
// operations that another task wakes, each removable by Asio per-operation cancellation.
//
// Everything here runs on the one io thread; nothing is locked.
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zarv_rt {
namespace asio = boost::asio;
}

namespace zarv_rt::detail {

using boost::system::error_code;

[[noreturn]] void throw_aborted();

// Throws operation_aborted when the calling coroutine has been asked to stop. Called right
// before a primitive hands something over, so that a cancelled caller takes nothing.
inline void throw_if_cancelled(const asio::cancellation_state& cs) {
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

// Suspends once (a post to the coroutine's own executor). A coroutine that takes an item
// right after resuming hands it to whoever awaits it in the same step, so an
// `a || b` of awaitable_operators cannot see the other side win after the item was taken.
// Used as `co_await detail::yield_once(co_await asio::this_coro::executor)`; a deferred
// operation is awaited without a coroutine frame of its own.
template <class Executor>
auto yield_once(const Executor& ex) {
  return asio::post(ex, asio::deferred);
}

class WaitList;

// A waiting operation. Also linked into the WaitRegistry of its executor's context.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitNode* reg_prev = nullptr;
  WaitNode* reg_next = nullptr;
  WaitList* list = nullptr;
  class WaitRegistry* registry = nullptr;
  std::size_t want = 0;
  // Posts the completion and destroys the node.
  virtual void complete(error_code ec, bool from_cancel_handler) = 0;
  // Destroys the node and its handler without calling it.
  virtual void destroy() = 0;

 protected:
  ~WaitNode() = default;
};

// Every operation waiting in a WaitList of one io_context. When that context shuts down
// (is destroyed), the operations still waiting are destroyed with it, as Asio does with its
// own pending operations, instead of leaking the coroutines suspended in them.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(WaitNode* n);
  void remove(WaitNode* n);

 private:
  void shutdown() override;
  WaitNode* head_ = nullptr;
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still queued fail with operation_aborted.
  ~WaitList();

  // Suspends until wake_one/wake_all reaches this waiter (completes with the error code they
  // pass, success by default) or the operation is cancelled (operation_aborted; the waiter
  // has then left the list and nothing was handed to it). `want` is a number the owner of
  // the list may read from the front waiter (the units a semaphore waiter asks for).
  // Completion signature: void(error_code).
  template <class Token>
  auto async_wait(std::size_t want, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, want](auto handler) { start(std::move(handler), want); }, token);
  }
  asio::awaitable<void> wait(std::size_t want = 0);

  bool empty() const { return head_ == nullptr; }
  std::size_t front_want() const { return head_ ? head_->want : 0; }

  // Completes the oldest waiter with `ec`; false when nobody waits.
  bool wake_one(error_code ec = {});
  void wake_all(error_code ec = {});

  // Links a standing node that is not an operation (a Select slot) at the back, or the front
  // to be woken before the others; and takes it out again. Such a node is not registered:
  // its owner destroys it.
  void link_standing(WaitNode* n, bool front);
  void unlink_standing(WaitNode* n);

  // Called after a waiter left the list through cancellation (a semaphore may then grant
  // the waiters that queued behind it).
  void set_on_cancel(void (*fn)(void*), void* ctx) {
    on_cancel_ = fn;
    on_cancel_ctx_ = ctx;
  }

 private:


  friend class WaitRegistry;
  using Node = WaitNode;

  template <class Handler>
  struct Op final : Node {
    using HandlerExecutor = asio::associated_executor_t<Handler, asio::any_io_executor>;
    using Work = std::decay_t<decltype(asio::prefer(std::declval<HandlerExecutor>(),
                                                     asio::execution::outstanding_work.tracked))>;
    Handler handler;
    Work work;
    asio::cancellation_slot slot;

    explicit Op(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::any_io_executor()),
                            asio::execution::outstanding_work.tracked)),
          slot(asio::get_associated_cancellation_slot(handler)) {}

    void complete(error_code ec, bool from_cancel_handler) override {
      if (registry) registry->remove(this);
      // A cancellation handler must not destroy itself; it stays inert in the slot instead.
      if (!from_cancel_handler && slot.is_connected()) slot.clear();
      Handler h = std::move(handler);
      Work w = std::move(work);
      delete this;
      asio::post(w, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    void destroy() override {
      if (registry) registry->remove(this);
      if (slot.is_connected()) slot.clear();
      delete this;
    }
  };

  struct CancelHandler {
    WaitList* list;
    Node* node;
    void operator()(asio::cancellation_type_t) {
      Node* n = std::exchange(node, nullptr);
      if (n) list->cancel(n);
    }
  };

  template <class Handler>
  void start(Handler handler, std::size_t want) {
    auto* op = new Op<Handler>(std::move(handler));
    op->want = want;
    enqueue(op, asio::query(op->work, asio::execution::context));
    if (op->slot.is_connected()) op->slot.template emplace<CancelHandler>(CancelHandler{this, op});
  }

  // Links `n` at the back of the list and into the registry of `ctx`.
  void enqueue(Node* n, asio::execution_context& ctx);
  void cancel(Node* n);
  void link(Node* n);
  void unlink(Node* n);

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  void (*on_cancel_)(void*) = nullptr;
  void* on_cancel_ctx_ = nullptr;
};

// The receive loop of every channel here, cancel-safe: waits in `waits` until `ready()`,
// then returns `take()`; returns `*ended()` instead when that has a value while nothing is
// ready (every sender gone, for example). An item found at once is taken only after one
// suspension, and a cancellation that came meanwhile throws operation_aborted with nothing
// taken: the item is taken in the same step that completes the receive, so the other side
// of an `a || b` cannot win after the take.
//
// The callables are called on the io thread between suspensions; whatever they refer to
// must outlive the receive (the callers keep their channel state alive across it).
template <class Ready, class Take, class Ended>
asio::awaitable<std::invoke_result_t<Take&>> receive(WaitList& waits, Ready ready, Take take, Ended ended) {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool suspended = false;
  for (;;) {
    if (ready()) {
      if (!suspended) {
        co_await yield_once(co_await asio::this_coro::executor);
        suspended = true;
        throw_if_cancelled(cs);
        continue;
      }
      co_return take();
    }
    if (auto end = ended()) co_return std::move(*end);
    co_await waits.wait();
    suspended = true;
    throw_if_cancelled(cs);
  }
}

// Waits in `waits` until `ready()`, at once when it holds already; takes nothing. A cancelled
// wait returns quietly instead of throwing: for a task that waits on several sources at once
// and then takes from whichever is ready, where the losers of every wake are cancelled.
template <class Ready>
asio::awaitable<void> wait_ready(WaitList& waits, Ready ready) {
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!ready()) {
    error_code ec;
    co_await waits.async_wait(0, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace zarv_rt::detail
