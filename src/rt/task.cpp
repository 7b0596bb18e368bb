/*
 * Starts coroutines as tasks that can be aborted and joined, singly or as a set. A shared state
 * joins the two sides: the owner emits cancellation through it, and the completion handler records
 * the result there, wakes the joiners and then runs the hook that takes the task out of its set.
 * Aborting only requests the end; the outcome is known once the handler has run or been dropped.
 */
#include "rt/task.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "base/log.h"
#include "rt/wait_list.h"

namespace zarv_rt {

namespace detail {

// `a || b` of an aborted task ends with both sides cancelled, which the operators report as
// multiple_exceptions: what counts is the first failure inside it.
inline std::exception_ptr first_of(std::exception_ptr e) {
  // Operators can nest, so this unwraps until the exception is no longer a multiple_exceptions, or
  // is one with nothing inside.
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& m) {
      if (!m.first_exception()) return e;
      e = m.first_exception();
    } catch (...) {
      return e;
    }
  }
}

struct TaskState {
  std::string name;
  asio::cancellation_signal signal;
  bool done = false;
  bool abort_requested = false;
  bool detached = false;
  TaskExit exit = TaskExit::Completed;
  std::exception_ptr error;
  WaitList joiners;
  std::function<void()> on_done;

  void abort() {
    if (done || abort_requested) return;
    // Set before emit(), which may run the task to its end at once: finish() reads this flag to
    // tell an abort from a failure.
    abort_requested = true;
    signal.emit(asio::cancellation_type::terminal);
  }

  void finish(std::exception_ptr e) {
    done = true;
    if (e) {
      bool aborted = false;
      try {
        std::rethrow_exception(first_of(e));
      } catch (const boost::system::system_error& se) {
        // Both conditions are needed: operation_aborted without a requested abort counts as
        // Failed, and so does another error during an abort.
        aborted = abort_requested && se.code() == asio::error::operation_aborted;
        if (!aborted) spdlog::error("task {} failed: {}", name.empty() ? "(unnamed)" : name, se.what());
      } catch (const std::exception& ex) {
        spdlog::error("task {} failed: {}", name.empty() ? "(unnamed)" : name, ex.what());
      } catch (...) {
        spdlog::error("task {} failed with an unknown exception", name.empty() ? "(unnamed)" : name);
      }
      exit = aborted ? TaskExit::Aborted : TaskExit::Failed;
      // Keeps the exception as it came, so error() may return a multiple_exceptions although the
      // log shows the first one inside.
      if (!aborted) error = e;
    } else {
      exit = TaskExit::Completed;
    }
    joiners.wake_all();
    if (auto fn = std::move(on_done)) fn();
  }
};

// The task's completion handler. A library that throws from inside one of its own operations
// (rather than through the coroutine) tears the whole coroutine down without ever calling
// it: the task then ends as Failed when the handler goes, instead of staying live forever
// in its set.
struct Completion {
  std::shared_ptr<TaskState> st;

  explicit Completion(std::shared_ptr<TaskState> s) : st(std::move(s)) {}
  Completion(Completion&& o) noexcept : st(std::move(o.st)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    // Empty after a move or a call, so only the last, uncalled handler reports the task as
    // dropped.
    if (!st || st->done) return;
    spdlog::debug("task {} was dropped unfinished", st->name.empty() ? "(unnamed)" : st->name);
    st->done = true;
    st->exit = TaskExit::Failed;
    st->error = std::make_exception_ptr(std::runtime_error("the task was dropped unfinished"));
    st->joiners.wake_all();
    if (auto fn = std::move(st->on_done)) fn();
  }
  void operator()(std::exception_ptr e) {
    // The local pointer keeps the state alive while on_done erases the set's own reference to it.
    auto s = std::move(st);
    s->finish(e);
  }
};

std::shared_ptr<TaskState> start_task(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  auto st = std::make_shared<TaskState>();
  st->name = std::move(name);
  // The handler shares ownership of the state, so the signal behind the bound slot outlives the
  // handle or set that started the task.
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), Completion(st)));
  return st;
}

}  // namespace detail

TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  return TaskHandle(detail::start_task(std::move(ex), std::move(task), std::move(name)));
}

TaskHandle::TaskHandle(TaskHandle&&) noexcept = default;
TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
  if (this != &o) {
    // The task held until now is aborted, just as if its handle had been destroyed.
    if (st_ && !st_->detached) st_->abort();
    st_ = std::move(o.st_);
  }
  return *this;
}
TaskHandle::~TaskHandle() {
  if (st_ && !st_->detached) st_->abort();
}

void TaskHandle::abort() {
  if (st_) st_->abort();
}
void TaskHandle::detach() {
  // The task runs on, kept alive by its handler; this handle becomes empty and reports done.
  if (st_) st_->detached = true;
  st_.reset();
}
bool TaskHandle::done() const { return !st_ || st_->done; }
std::exception_ptr TaskHandle::error() const { return st_ ? st_->error : nullptr; }

asio::awaitable<TaskExit> TaskHandle::join() {
  // A copy, so the handle may be moved or destroyed while the join is suspended.
  auto st = st_;
  if (!st) co_return TaskExit::Completed;
  while (!st->done) co_await st->joiners.wait();
  co_return st->exit;
}

struct TaskSet::SetState {
  std::map<std::uint64_t, std::shared_ptr<detail::TaskState>> live;
  std::uint64_t next_id = 0;
  detail::WaitList idle;
};

TaskSet::TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)), st_(std::make_shared<SetState>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<void> task, std::string name) {
  std::uint64_t id = st_->next_id++;
  auto ts = detail::start_task(ex_, std::move(task), std::move(name));
  // A task that has already ended won't call on_done; storing it would leave join_all() waiting
  // forever.
  if (ts->done) return;
  // Weak, because the set's state owns the task that owns this hook, and because a task may end
  // after its set is gone.
  std::weak_ptr<SetState> weak = st_;
  ts->on_done = [weak, id] {
    auto set = weak.lock();
    if (!set) return;
    set->live.erase(id);
    if (set->live.empty()) set->idle.wake_all();
  };
  st_->live.emplace(id, std::move(ts));
}

void TaskSet::abort_all() {
  // Copy first: an abort may end a task at once and change the map.
  std::vector<std::shared_ptr<detail::TaskState>> tasks;
  tasks.reserve(st_->live.size());
  for (auto& [id, ts] : st_->live) tasks.push_back(ts);
  for (auto& ts : tasks) ts->abort();
}

asio::awaitable<void> TaskSet::join_all() {
  // Holds the state across waits; tasks spawned meanwhile are waited for too.
  auto st = st_;
  while (!st->live.empty()) co_await st->idle.wait();
}

asio::awaitable<void> TaskSet::shutdown() {
  // Tasks spawned after this step are not aborted, yet still delay the return.
  abort_all();
  co_await join_all();
}

std::size_t TaskSet::size() const { return st_->live.size(); }

}  // namespace zarv_rt
