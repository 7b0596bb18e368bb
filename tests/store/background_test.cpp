// The writer's slow file work on a background: what it defers, in which order it runs, and
// that a full flush still covers everything handed over before it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "store/log_reader.h"
#include "store/port_log.h"
#include "temp_dir.h"

using namespace zarv_store;
using zarv_store_test::TempDir;

namespace {

PortLog open_writer(const std::filesystem::path& dir, uint64_t seg, uint64_t total) {
  auto r = PortLog::open_with(dir, seg, total);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return std::move(*r);
}

std::vector<Segment> segments_of(const std::filesystem::path& dir) { return *LogReader(dir).segments(); }

// Jobs wait here until the test runs them, first in first out.
struct JobQueue {
  std::deque<std::function<void()>> jobs;
  Background background() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  bool run_one() {
    if (jobs.empty()) return false;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
    return true;
  }
};

// One worker thread that starts running jobs, in order, once released.
class JobWorker {
 public:
  JobWorker() : thread_([this] { loop(); }) {}
  ~JobWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = released_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Background background() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
      }
      wake_.notify_all();
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (released_ && !jobs_.empty()); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool released_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

TEST(PortLogBackground, OldSegmentsGoOnlyWhenTheBackgroundGetsToThemInOrder) {
  TempDir t;
  JobQueue q;
  auto log = open_writer(t.path(), 16, 20);
  log.set_background(q.background());
  ASSERT_TRUE(log.append(std::string(16, 'a'), 1));
  ASSERT_TRUE(log.append(std::string(16, 'b'), 1));  // rotation
  ASSERT_TRUE(log.append(std::string(40, 'c'), 1));  // rotation: 32 > 20, the first must go
  ASSERT_TRUE(log.append("d", 1));                    // rotation: 56 > 20, both closed ones must go
  // The writer went on at once: every segment is still there, the newest being written.
  EXPECT_EQ(segments_of(t.path()), (std::vector<Segment>{{0, 16}, {16, 16}, {32, 40}, {72, 1}}));
  EXPECT_EQ(log.cursor(), 73u);

  // Run in order, the deletions see the directory as each rotation left it.
  std::vector<std::vector<Segment>> seen;
  while (q.run_one()) {
    auto now = segments_of(t.path());
    if (seen.empty() || seen.back() != now) seen.push_back(now);
  }
  EXPECT_EQ(seen, (std::vector<std::vector<Segment>>{
                      {{0, 16}, {16, 16}, {32, 40}, {72, 1}},
                      {{16, 16}, {32, 40}, {72, 1}},
                      {{72, 1}},
                  }));
  EXPECT_FALSE(std::filesystem::exists(t / segment_idx_name(0)));
  EXPECT_FALSE(std::filesystem::exists(t / segment_idx_name(32)));

  // The periodic flush is handed over too, behind what came before.
  ASSERT_TRUE(log.append("e", 1));
  ASSERT_TRUE(log.sync_later());
  EXPECT_TRUE(q.run_one());
  EXPECT_FALSE(q.run_one());
}

TEST(PortLogBackground, FullSyncWaitsForEverythingHandedOverBefore) {
  TempDir t;
  JobWorker w;
  auto log = open_writer(t.path(), 16, 20);
  log.set_background(w.background());
  ASSERT_TRUE(log.append(std::string(16, 'a'), 1));
  ASSERT_TRUE(log.append(std::string(16, 'b'), 1));
  ASSERT_TRUE(log.append(std::string(40, 'c'), 1));
  ASSERT_TRUE(log.sync_later());
  EXPECT_EQ(segments_of(t.path()).size(), 3u);  // nothing has run yet
  w.release();
  ASSERT_TRUE(log.sync());
  // Once sync returns, the deletion handed over before it has happened.
  EXPECT_EQ(segments_of(t.path()), (std::vector<Segment>{{16, 16}, {32, 40}}));
}

TEST(PortLogBackground, AReopenedWriterKeepsTheOrderOfItsBackground) {
  TempDir t;
  JobQueue q;
  {
    auto log = open_writer(t.path(), 16, 20);
    log.set_background(q.background());
    ASSERT_TRUE(log.append(std::string(16, 'a'), 1));
    ASSERT_TRUE(log.append(std::string(16, 'b'), 1));
    ASSERT_TRUE(log.append(std::string(16, 'c'), 1));  // rotation: the first must go
  }
  // The first writer is gone; its work still runs, ahead of the next writer's.
  auto log = open_writer(t.path(), 16, 20);
  log.set_background(q.background());
  EXPECT_EQ(log.cursor(), 48u);
  ASSERT_TRUE(log.append(std::string(16, 'd'), 1));  // rotation at 48
  while (q.run_one()) {
  }
  EXPECT_EQ(segments_of(t.path()), (std::vector<Segment>{{32, 16}, {48, 16}}));
  auto head = LogReader(t.path()).read(48, 16);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->bytes, std::string(16, 'd'));
}

// An idle port costs no flush: the periodic one is handed over only when something was
// written since the last, and again after one that failed.
TEST(PortLogBackground, ThePeriodicFlushSkipsFilesUnchangedSinceTheLast) {
  TempDir t;
  JobQueue q;
  auto log = open_writer(t.path(), 1 << 20, 1 << 30);
  log.set_background(q.background());
  struct Step {
    const char* what;
    std::function<void()> write;
    bool flushed;
  } steps[] = {
      {"nothing written since the open", [] {}, false},
      {"output", [&] { ASSERT_TRUE(log.append("abc", 1)); }, true},
      {"idle", [] {}, false},
      {"idle again", [] {}, false},
      {"a journal event", [&] { ASSERT_TRUE(log.event("state", "open")); }, true},
      {"idle", [] {}, false},
  };
  for (auto& s : steps) {
    s.write();
    ASSERT_TRUE(log.sync_later()) << s.what;
    EXPECT_EQ(q.run_one(), s.flushed) << s.what;
    EXPECT_FALSE(q.run_one()) << s.what;
  }
}
