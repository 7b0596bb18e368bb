// TaskHandle, TaskSet and run_blocking.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "rt/blocking.h"
#include "rt/mailbox.h"
#include "rt/notify.h"
#include "rt/run.h"
#include "rt/task.h"
#include "rt_test_util.h"

namespace {
using namespace rt_test;
using zarv_rt::Notify;
using zarv_rt::TaskExit;
using zarv_rt::TaskHandle;
using zarv_rt::TaskSet;

// Sets a flag when destroyed: shows that a task's frame (and what it owns) was torn down.
struct DropFlag {
  std::shared_ptr<bool> flag;
  ~DropFlag() {
    if (flag) *flag = true;
  }
};

asio::awaitable<void> wait_forever(std::shared_ptr<Notify> n, std::shared_ptr<bool> dropped) {
  DropFlag f{dropped};
  co_await n->notified();
}

// Captures what the default logger prints while alive.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> old = spdlog::default_logger();
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(old); }
};

TEST(Task, JoinReportsHowTheTaskEnded) {
  LogCapture log;
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ok = zarv_rt::spawn(ex, []() -> asio::awaitable<void> { co_return; }(), "ok");
    auto bad = zarv_rt::spawn(ex, []() -> asio::awaitable<void> {
      co_await settle(1);
      throw std::runtime_error("boom");
    }(), "exploder");
    auto n = std::make_shared<Notify>();
    auto dropped = std::make_shared<bool>(false);
    auto stuck = zarv_rt::spawn(ex, wait_forever(n, dropped), "stuck");
    co_await settle();
    EXPECT_EQ(co_await ok.join(), TaskExit::Completed);
    EXPECT_EQ(co_await bad.join(), TaskExit::Failed);
    EXPECT_TRUE(bad.error() != nullptr);
    EXPECT_FALSE(stuck.done());
    stuck.abort();
    EXPECT_EQ(co_await stuck.join(), TaskExit::Aborted);
    EXPECT_TRUE(*dropped);
  });
  EXPECT_NE(log.out.str().find("task exploder failed: boom"), std::string::npos) << log.out.str();
  EXPECT_EQ(log.out.str().find("stuck"), std::string::npos) << "an aborted task is not an error";
}

// Both sides of `a || b` (and of `a && b`) end when the task is aborted; the operators then
// throw multiple_exceptions, which is still an abort. A real failure inside it is reported
// by its own text.
TEST(Task, AbortedRaceIsAnAbortAndRaceFailuresNameTheFirst) {
  using namespace asio::experimental::awaitable_operators;
  LogCapture log;
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = std::make_shared<Notify>();
    auto b = std::make_shared<Notify>();
    auto race = zarv_rt::spawn(ex, [](std::shared_ptr<Notify> a, std::shared_ptr<Notify> b) -> asio::awaitable<void> {
      co_await (a->notified() || b->notified());
    }(a, b), "racer");
    auto both = zarv_rt::spawn(ex, [](std::shared_ptr<Notify> a, std::shared_ptr<Notify> b) -> asio::awaitable<void> {
      co_await (a->notified() && b->notified());
    }(a, b), "pair");
    auto twice = zarv_rt::spawn(ex, []() -> asio::awaitable<void> {
      auto fail = [](const char* what) -> asio::awaitable<void> {
        co_await settle(1);
        throw std::runtime_error(what);
      };
      co_await (fail("first bang") && fail("second bang"));
    }(), "double");
    co_await settle();
    race.abort();
    both.abort();
    EXPECT_EQ(co_await race.join(), TaskExit::Aborted);
    EXPECT_EQ(co_await both.join(), TaskExit::Aborted);
    EXPECT_EQ(race.error(), nullptr);
    EXPECT_EQ(co_await twice.join(), TaskExit::Failed);
  });
  const std::string out = log.out.str();
  EXPECT_EQ(out.find("racer"), std::string::npos) << out;
  EXPECT_EQ(out.find("pair"), std::string::npos) << out;
  EXPECT_NE(out.find("task double failed: first bang"), std::string::npos) << out;
}

TEST(Task, DroppedHandleAbortsUnlessDetached) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    auto dropped = std::make_shared<bool>(false);
    { TaskHandle h = zarv_rt::spawn(ex, wait_forever(n, dropped)); }
    co_await settle();
    EXPECT_TRUE(*dropped);

    auto kept = std::make_shared<bool>(false);
    {
      TaskHandle h = zarv_rt::spawn(ex, wait_forever(n, kept));
      h.detach();
    }
    co_await settle();
    EXPECT_FALSE(*kept);
    n->notify_one();  // lets the detached task finish
    co_await settle();
    EXPECT_TRUE(*kept);
  });
}

TEST(TaskSet, DestructionAbortsEveryChild) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    std::vector<std::shared_ptr<bool>> dropped;
    {
      TaskSet set(ex);
      for (int i = 0; i < 5; ++i) {
        dropped.push_back(std::make_shared<bool>(false));
        set.spawn(wait_forever(n, dropped.back()), "child");
      }
      co_await settle();
      EXPECT_EQ(set.size(), 5u);
    }
    co_await settle();
    for (auto& d : dropped) EXPECT_TRUE(*d);
  });
}

TEST(TaskSet, FinishedTasksLeaveAndJoinAllWaits) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskSet set(ex);
    auto n = std::make_shared<Notify>();
    auto d1 = std::make_shared<bool>(false);
    set.spawn([]() -> asio::awaitable<void> { co_return; }());
    set.spawn(wait_forever(n, d1));
    co_await settle();
    EXPECT_EQ(set.size(), 1u);
    Cancellable<bool> joiner;
    joiner.start(ex, [](TaskSet& s) -> asio::awaitable<bool> {
      co_await s.join_all();
      co_return true;
    }(set));
    co_await settle();
    EXPECT_FALSE(joiner.done);
    n->notify_one();
    co_await settle();
    EXPECT_TRUE(joiner.value.value_or(false));
    EXPECT_TRUE(set.empty());

    auto d2 = std::make_shared<bool>(false);
    set.spawn(wait_forever(n, d2));
    co_await set.shutdown();
    EXPECT_TRUE(*d2);
    EXPECT_TRUE(set.empty());
  });
}

// ---- run_blocking

TEST(RunBlocking, ResumesOnTheIoThreadWithTheResult) {
  asio::thread_pool pool(2);
  run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto io_thread = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await zarv_rt::run_blocking(pool, [&worker] {
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, io_thread);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    co_await zarv_rt::run_blocking(pool, [] {});
    bool threw = false;
    try {
      co_await zarv_rt::run_blocking(pool, []() -> int { throw std::runtime_error("no device"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "no device";
    }
    EXPECT_TRUE(threw);
  });
  pool.join();
}

// A caller that gives up resumes at once; the late result goes to the disposer.
TEST(RunBlocking, LateResultOfAnAbandonedCallIsDisposed) {
  asio::thread_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> disposed;
  auto disposed_f = disposed.get_future();
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cancellable<int> call;
    call.start(ex, zarv_rt::run_blocking(
                       pool,
                       [released] {
                         released.wait();
                         return 7;
                       },
                       [&disposed](int v) { disposed.set_value(v); }));
    co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(call.done);
    call.cancel();
    co_await settle();
    EXPECT_TRUE(call.aborted);
    release.set_value();
  });
  EXPECT_EQ(disposed_f.get(), 7);
  pool.join();
}

// The result is already on its way to the io thread when the caller gives up.
TEST(RunBlocking, ResultInFlightWhenCancelledIsDisposed) {
  asio::thread_pool pool(1);
  std::atomic<int> disposed{0};
  std::atomic<bool> started{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cancellable<int> call;
    call.start(ex, zarv_rt::run_blocking(
                       pool,
                       [&started, released] {
                         started = true;
                         released.wait();
                         return 9;
                       },
                       [&disposed](int v) { disposed = v; }));
    while (!started) co_await sleep_for(std::chrono::milliseconds(1));
    // Let the work finish while the io thread is held here, so its result waits in the queue.
    release.set_value();
    std::promise<void> drained;
    asio::post(pool, [&drained] { drained.set_value(); });
    drained.get_future().wait();
    call.cancel();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         disposed == 0 && std::chrono::steady_clock::now() < end;)
      co_await sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(call.aborted);
  });
  pool.join();
  EXPECT_EQ(disposed.load(), 9);
}

TEST(RunBlocking, PlainFormIgnoresCancellation) {
  asio::thread_pool pool(1);
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Cancellable<int> call;
    call.start(ex, zarv_rt::run_blocking(pool, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return 3;
    }));
    co_await settle();
    call.cancel();
    while (!call.done) co_await sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(call.value, std::optional<int>(3));
  });
  pool.join();
}

}  // namespace

namespace {

// An io_context destroyed while tasks still wait in the primitives takes those tasks with it
// (their frames are destroyed, nothing leaks), as it does with its own pending operations.
TEST(Shutdown, DestroyingTheContextDestroysWaitingTasks) {
  auto dropped = std::make_shared<bool>(false);
  auto n = std::make_shared<Notify>();
  {
    asio::io_context io;
    auto [tx, rx] = zarv_rt::Mailbox<int>::make();
    asio::co_spawn(io, wait_forever(n, dropped), asio::detached);
    asio::co_spawn(io, [](zarv_rt::Mailbox<int>::Receiver rx, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
      DropFlag f{std::move(flag)};
      co_await rx.recv();
    }(std::move(rx), dropped), asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(*dropped);
  }
  EXPECT_TRUE(*dropped);
}

}  // namespace

namespace {

// An operation of a library that throws from its own intermediate handler (as a parser may
// when a message overflows one of its fields): the awaiting coroutine never resumes, the
// exception leaves io_context::run() and the operation's handler is destroyed uncalled.
template <class Token>
auto async_throwing_op(asio::any_io_executor ex, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [ex](auto handler) {
        asio::post(ex, [h = std::move(handler)]() mutable {
          throw std::length_error("field value too large");
        });
      },
      token);
}

asio::awaitable<void> torn_down(asio::any_io_executor ex, std::shared_ptr<bool> dropped) {
  DropFlag f{std::move(dropped)};
  co_await async_throwing_op(ex, asio::use_awaitable);
}

// A throw inside one task's operation ends that task alone: the loop runs on, the task's
// frame is torn down, it leaves its set and its joiners hear that it failed; other tasks
// finish their work.
TEST(RunContainingFaults, ThrowInsideAnOperationEndsOnlyItsTask) {
  LogCapture log;
  asio::io_context io(1);
  auto ex = io.get_executor();
  auto in_set = std::make_shared<bool>(false);
  auto handled = std::make_shared<bool>(false);
  bool other_finished = false;
  std::optional<TaskExit> joined;
  // A task that never ends keeps its joiner waiting, and the loop with it: the test then stops
  // the loop itself instead of hanging.
  asio::steady_timer give_up(io, std::chrono::seconds(20));
  give_up.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  {
    TaskSet set(ex);
    set.spawn(torn_down(ex, in_set), "set member");
    auto alone = zarv_rt::spawn(ex, torn_down(ex, handled), "alone");
    zarv_rt::spawn(ex, [](TaskHandle h, std::optional<TaskExit>& out, asio::steady_timer& t) -> asio::awaitable<void> {
      out = co_await h.join();
      t.cancel();
    }(std::move(alone), joined, give_up), "joiner").detach();
    zarv_rt::spawn(ex, [](bool& done) -> asio::awaitable<void> {
      co_await settle(20);
      done = true;
    }(other_finished), "bystander").detach();
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(zarv_rt::run_containing_faults(io), 2u);
    EXPECT_EQ(set.size(), 0u) << "a torn-down task must leave its set";
  }
  EXPECT_TRUE(*in_set);
  EXPECT_TRUE(*handled);
  EXPECT_TRUE(other_finished);
  EXPECT_EQ(joined, std::optional<TaskExit>(TaskExit::Failed));
  EXPECT_NE(log.out.str().find("field value too large"), std::string::npos) << log.out.str();
}

// Tasks of a set still waiting when the context goes leave the set quietly.
TEST(RunContainingFaults, ContextDestroyedWithLiveTasksEmptiesTheirSet) {
  LogCapture log;
  auto n = std::make_shared<Notify>();
  auto dropped = std::make_shared<bool>(false);
  std::optional<TaskSet> set;
  {
    asio::io_context io(1);
    set.emplace(io.get_executor());
    set->spawn(wait_forever(n, dropped), "waiter");
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(set->size(), 1u);
  }
  EXPECT_TRUE(*dropped);
  EXPECT_EQ(set->size(), 0u);
  EXPECT_EQ(log.out.str().find("[error]"), std::string::npos) << log.out.str();
}

}  // namespace
