#pragma once
// Tasks: coroutines spawned on an executor with a handle to abort (cancel) and join them.
//
//   zarv_rt::TaskHandle h = zarv_rt::spawn(ex, read_loop(dev), "read loop");
//   h.abort();                          // asks the task to stop at its next wait
//   TaskExit how = co_await h.join();   // Completed, Aborted or Failed
//
//   zarv_rt::TaskSet sessions(ex);      // aborts every live task when destroyed
//   sessions.spawn(run_session(sock), "session");
//   co_await sessions.shutdown();       // abort all and wait until they have ended
//
// Abort emits a terminal cancellation into the task: the operation it waits on ends with
// operation_aborted (every primitive of this folder honours that), and so does every later
// co_await of the task. Aborting is asynchronous: the task ends after abort() returns, so a
// task must own (or share) what it uses rather than borrow from whoever aborts it.
//
// A task that ends with an exception (other than operation_aborted after abort()) is logged
// at error level with its name, and join() reports Failed.
//
// All use is on the one io thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zarv_rt {
namespace asio = boost::asio;

enum class TaskExit {
  Completed,  // returned normally
  Aborted,    // stopped by abort()
  Failed,     // ended with an exception (logged)
};

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept;
  TaskHandle& operator=(TaskHandle&&) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  // Aborts the task unless it was detached.
  ~TaskHandle();

  // Asks the task to stop; no effect once it has ended.
  void abort();
  // Lets the task run on without this handle (dropping the handle then aborts nothing).
  void detach();
  bool valid() const { return st_ != nullptr; }
  bool done() const;
  // Waits until the task has ended (at once if it has). Cancelling join() leaves the task
  // running.
  asio::awaitable<TaskExit> join();
  // The exception a Failed task ended with.
  std::exception_ptr error() const;

 private:
  friend TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState> st_;
};

// Starts `task` on `ex` (it begins running once the caller yields to the executor).
TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name = {});

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts every live task.
  ~TaskSet();

  // Starts a task owned by the set; it leaves the set when it ends.
  void spawn(asio::awaitable<void> task, std::string name = {});
  void abort_all();
  // Waits until no task of the set is live.
  asio::awaitable<void> join_all();
  // abort_all() then join_all().
  asio::awaitable<void> shutdown();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct SetState;
  asio::any_io_executor ex_;
  std::shared_ptr<SetState> st_;
};

}  // namespace zarv_rt
