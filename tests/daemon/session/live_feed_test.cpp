// Feeding consoles from the live tail and the files: every console, fast or slow, gets the
// bytes, cursors and `skipped` notices that reading the recording gives; only a console behind
// the window is paced.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/session/feed.h"
#include "store/backlog_reader.h"
#include "store/live_tail.h"
#include "store/log_reader.h"
#include "store/port_log.h"
#include "support/temp_dir.h"

namespace live_feed_test {

using namespace zarv_daemon::session;
using namespace std::chrono_literals;
using zarv_store::LiveTail;
using Clock = Feeder::Clock;
constexpr uint64_t KiB = 1024;

struct Console {
  Feeder feeder;
  zarv_store::BacklogReader backlog;
  int speed;             // steps per scheduling round
  int every;             // rounds between its steps (a stalled reader)
  bool budgeted = false; // its share of the port's fan-out is smaller than the flood
  bool in_turn = false;
  uint64_t seen_head = 0;  // the published head of the last turn begun
  uint64_t received = 0, skipped = 0, from_disk = 0, budget_skips = 0;
  std::optional<uint64_t> read_oldest{};  // the oldest kept byte when its chunk was read from the files
};

TEST(LiveFeed, EveryConsoleGetsWhatTheRecordingHoldsThroughRotationsAndSlowReaders) {
  zarv_test::TempDir tmp{"zlf", "/tmp"};
  auto dir = tmp.path() / "port";
  auto log = zarv_store::PortLog::open_with(dir, 64 * KiB, 192 * KiB);
  ASSERT_TRUE(log);
  auto budget = std::make_shared<zarv_store::TailBudget>(1 << 30);
  auto tail = std::make_shared<LiveTail>(128 * KiB, 64 * KiB, budget);
  tail->clear(0);
  zarv_store::LogReader disk(dir);
  std::mt19937 rng(20260101);
  std::string all;  // every byte recorded, at its cursor
  uint64_t published = 0;
  auto now = Clock::time_point{} + 1h;

  std::vector<Console> consoles;
  for (auto [speed, every] : {std::pair{1000, 1}, {1000, 1}, {8, 1}, {1, 1}, {1, 250}, {1, 700}})
    consoles.push_back(Console{Feeder(0, tail), zarv_store::BacklogReader(dir), speed, every});
  // A fast reader whose share (64 KiB/s) is below what the writer produces.
  consoles.push_back(Console{Feeder(0, tail, FanOut{64 * KiB, 64 * KiB}), zarv_store::BacklogReader(dir), 1000, 1, true});
  const uint64_t watching = consoles.size();

  auto oldest_on_disk = [&] {
    auto segs = disk.segments();
    EXPECT_TRUE(segs);
    return segs->empty() ? 0 : segs->front().start;
  };
  // One step of one console, checked against the recording as it is at that moment.
  auto step = [&](Console& c) {
    if (!c.in_turn) {
      auto due = c.feeder.due(watching);
      if (c.feeder.live() && !c.budgeted) {
        ASSERT_FALSE(due) << "a console at the head is never paced";
      }
      if (due && *due > now) return;
      if (c.seen_head == published && c.feeder.cursor() >= published) return;  // nothing new
      c.feeder.begin(published);
      c.seen_head = published;
      c.in_turn = true;
    }
    uint64_t before = c.feeder.cursor();
    Feeder::Step s = c.feeder.step(now);
    if (auto* sk = std::get_if<Feeder::Skipped>(&s)) {
      ASSERT_EQ(sk->from, before);
      ASSERT_GT(sk->to, sk->from);
      if (c.budgeted && !c.read_oldest) {
        ASSERT_EQ(sk->to, c.seen_head - MAX_BATCH) << "held back for its share, it resumes at the newest bytes";
        ASSERT_TRUE(sk->shared) << "the skip names the share as its cause";
        ++c.budget_skips;
      } else {
        ASSERT_TRUE(c.read_oldest) << "only the files lose bytes";
        ASSERT_FALSE(sk->shared) << "fallen behind, not held back for its share";
        ASSERT_EQ(sk->to, *c.read_oldest) << "skips exactly the bytes the recording lost";
      }
      c.skipped += sk->to - sk->from;
    } else if (auto* d = std::get_if<Feeder::Data>(&s)) {
      ASSERT_EQ(d->position, before) << "data follows on";
      ASSERT_FALSE(d->bytes.empty());
      ASSERT_LE(d->position + d->bytes.size(), c.seen_head) << "never ahead of the published head";
      ASSERT_LE(d->bytes.size(), MAX_CHUNK);
      ASSERT_GE(d->position, c.read_oldest ? *c.read_oldest : oldest_on_disk())
          << "nothing the recording no longer keeps";
      c.read_oldest.reset();
      ASSERT_EQ(d->bytes, std::string_view(all).substr(d->position, d->bytes.size()));
      c.received += d->bytes.size();
    } else if (auto* k = std::get_if<Feeder::Disk>(&s)) {
      auto chunk = c.backlog.read(k->from, k->want);
      ASSERT_TRUE(chunk);
      c.read_oldest = oldest_on_disk();
      c.feeder.read_done(std::move(*chunk));
      ++c.from_disk;
    } else {
      c.read_oldest.reset();
      c.in_turn = false;
      if (std::get<Feeder::Done>(s).more) c.seen_head = UINT64_MAX;  // its next turn comes without a change
    }
  };

  for (int round = 0; round < 4000; ++round) {
    // The writer: a chunk, published now or a little later.
    if (rng() % 3 != 0) {
      size_t n = 1 + rng() % (rng() % 8 == 0 ? 8 * KiB : 200);
      std::string bytes(n, ' ');
      for (auto& b : bytes) b = static_cast<char>(rng() % 5 == 0 ? '\n' : 'a' + rng() % 26);
      auto first = log->append(bytes, 1);
      ASSERT_TRUE(first);
      ASSERT_EQ(*first, all.size());
      all += bytes;
      tail->append(*first, bytes);
      tail->forget_below(log->oldest_kept());
    }
    if (rng() % 2 == 0) published = log->cursor();
    now += std::chrono::milliseconds(rng() % 5);
    for (auto& c : consoles)
      for (int k = 0; round % c.every == 0 && k < c.speed; ++k) {
        step(c);
        if (HasFatalFailure()) return;
      }
  }
  EXPECT_LE(tail->held(), 128 * KiB + 64 * KiB);
  published = log->cursor();
  now += 10s;
  for (auto& c : consoles) {
    for (int k = 0; k < 100000 && (c.in_turn || c.feeder.cursor() < published); ++k) {
      now += 1s;
      step(c);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(c.feeder.cursor(), published);
    EXPECT_EQ(c.received + c.skipped, published) << "every byte either arrived or was announced lost";
  }
  EXPECT_EQ(consoles[0].skipped, 0u) << "a console that keeps up loses nothing";
  EXPECT_EQ(consoles[0].from_disk, 0u) << "nor reads the files";
  EXPECT_GT(consoles[5].skipped, 0u) << "the slowest fell behind the pruning (the test reaches that case)";
  EXPECT_GT(consoles[4].from_disk, 0u) << "a stalled console catches up from the files";
  EXPECT_GT(consoles.back().budget_skips, 0u) << "the flood outran the small share (the test reaches that case)";
}

TEST(LiveFeed, OnlyAConsoleBehindTheWindowIsPaced) {
  zarv_test::TempDir tmp{"zlp", "/tmp"};
  auto dir = tmp.path() / "port";
  auto log = zarv_store::PortLog::open_with(dir, 1 << 20, 1 << 30);
  ASSERT_TRUE(log);
  auto tail = std::make_shared<LiveTail>(64 * KiB, 64 * KiB, std::make_shared<zarv_store::TailBudget>(1 << 30));
  tail->clear(log->cursor());
  auto record = [&](size_t n) {
    std::string bytes(n, 'x');
    auto first = log->append(bytes, 1);
    ASSERT_TRUE(first);
    tail->append(*first, bytes);
  };
  record(300 * KiB);  // the window holds the last block of it only
  record(10);
  const uint64_t consoles = 64;
  auto t0 = Clock::time_point{} + 1h;

  // A console at the head: each chunk at once, however many watch.
  Feeder live(log->cursor(), tail);
  for (int i = 0; i < 5; ++i) {
    record(3);
    live.begin(log->cursor());
    auto s = live.step(t0);
    ASSERT_TRUE(std::holds_alternative<Feeder::Data>(s));
    EXPECT_TRUE(std::holds_alternative<Feeder::Done>(live.step(t0)));
    EXPECT_EQ(live.due(consoles), std::nullopt) << "a live console waits for no one";
  }

  // A console behind: one chunk from the files per turn, then it waits its slot.
  zarv_store::BacklogReader backlog(dir);
  Feeder behind(0, tail);
  behind.begin(log->cursor());
  auto s = behind.step(t0);
  ASSERT_TRUE(std::holds_alternative<Feeder::Disk>(s));
  behind.read_done(*backlog.read(0, std::get<Feeder::Disk>(s).want));
  ASSERT_TRUE(std::holds_alternative<Feeder::Data>(behind.step(t0)));
  auto done = behind.step(t0);
  ASSERT_TRUE(std::holds_alternative<Feeder::Done>(done));
  EXPECT_TRUE(std::get<Feeder::Done>(done).more);
  EXPECT_EQ(behind.due(consoles), t0 + feed_gap(consoles));
  EXPECT_GT(feed_gap(consoles), 0ms);

  // Caught up with the window: from then on it is fed at once.
  auto t = t0;
  for (int turn = 0; turn < 100 && !behind.live(); ++turn) {
    t = *behind.due(consoles);
    behind.begin(log->cursor());
    for (;;) {
      auto st = behind.step(t);
      if (auto* k = std::get_if<Feeder::Disk>(&st)) behind.read_done(*backlog.read(k->from, k->want));
      if (std::holds_alternative<Feeder::Done>(st)) break;
    }
  }
  ASSERT_TRUE(behind.live());
  EXPECT_EQ(behind.due(consoles), std::nullopt);
  behind.begin(log->cursor());
  while (!std::holds_alternative<Feeder::Done>(behind.step(t))) {
  }
  EXPECT_EQ(behind.cursor(), log->cursor());
  EXPECT_EQ(behind.due(consoles), std::nullopt);
}

}  // namespace live_feed_test

namespace live_feed_test {

// A console's share of the port's fan-out: a flood faster than the share reaches it in slices
// (each resuming at the newest bytes, what it missed announced), a backlog on a quiet port
// arrives whole at the pace of the share, and output within the share is never held.
TEST(LiveFeed, AConsolesShareOfAFloodIsBoundedAndItResumesAtTheNewestBytes) {
  struct Case {
    const char* what;
    FanOut fan_out;
    uint64_t consoles;
    uint64_t flood_per_10ms;  // bytes recorded every 10 ms for 2 s
    uint64_t backlog;         // bytes recorded before the console's first turn
    bool held, skips;
  };
  const Case cases[] = {
      {"a flood within the share", FanOut{}, 64, 16 * KiB, 0, false, false},
      {"a flood beyond the share", FanOut{1 << 20, 256 * KiB}, 4, 64 * KiB, 0, true, true},
      {"the same flood, the share undivided", FanOut{64 << 20, 256 * KiB}, 1, 64 * KiB, 0, false, false},
      {"a backlog on a quiet port", FanOut{1 << 20, 256 * KiB}, 4, 0, 1 << 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarv_test::TempDir tmp{"zls", "/tmp"};
    auto dir = tmp.path() / "port";
    auto log = zarv_store::PortLog::open_with(dir, 16 << 20, 1 << 30);
    ASSERT_TRUE(log);
    auto tail = std::make_shared<LiveTail>(8 << 20, 1 << 20, std::make_shared<zarv_store::TailBudget>(1 << 30));
    tail->clear(log->cursor());
    std::string all;
    auto record = [&](uint64_t n) {
      std::string bytes(n, ' ');
      for (auto& b : bytes) b = static_cast<char>('a' + all.size() % 26 + (&b - bytes.data()) % 7);
      auto first = log->append(bytes, 1);
      ASSERT_TRUE(first);
      tail->append(*first, bytes);
      all += bytes;
    };
    record(c.backlog);
    Feeder f(0, tail, c.fan_out);
    auto now = Clock::time_point{} + 1h;
    const auto start = now;
    uint64_t sent = 0, skipped = 0, holds = 0;
    auto turn = [&] {
      if (auto due = f.due(c.consoles); due && *due > now) return;
      f.begin(all.size(), c.consoles);
      for (;;) {
        uint64_t before = f.cursor();
        auto s = f.step(now);
        if (auto* d = std::get_if<Feeder::Data>(&s)) {
          ASSERT_EQ(d->position, before);
          ASSERT_EQ(d->bytes, std::string_view(all).substr(d->position, d->bytes.size()));
          sent += d->bytes.size();
        } else if (auto* k = std::get_if<Feeder::Skipped>(&s)) {
          ASSERT_EQ(k->from, before);
          ASSERT_EQ(k->to, all.size() - MAX_BATCH) << "it resumes at the newest bytes";
          ASSERT_TRUE(k->shared) << "held back for its share, not fallen behind";
          skipped += k->to - k->from;
        } else if (auto* done = std::get_if<Feeder::Done>(&s)) {
          if (done->more) {
            ++holds;
            ASSERT_TRUE(f.due(c.consoles));
            ASSERT_GT(*f.due(c.consoles), now) << "held: its next turn is when it has earned more";
          }
          return;
        } else {
          FAIL() << "everything is in memory";
        }
      }
    };
    for (int tick = 0; tick < 200; ++tick) {
      record(c.flood_per_10ms);
      turn();
      if (HasFatalFailure()) return;
      now += 10ms;
    }
    // Once the port is quiet, it gets the rest.
    for (int k = 0; k < 10000 && f.cursor() < all.size(); ++k) {
      now += 10ms;
      turn();
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(sent + skipped, all.size()) << "every byte arrived or was announced skipped";
    EXPECT_EQ(holds > 0, c.held);
    EXPECT_EQ(skipped > 0, c.skips);
    if (c.held) {
      // Never more than the share earned over the time, its burst and one write beyond it.
      double seconds = std::chrono::duration<double>(now - start).count();
      double share = static_cast<double>(c.fan_out.rate) / static_cast<double>(c.consoles);
      uint64_t burst = std::max<uint64_t>(c.fan_out.burst / c.consoles, MAX_CHUNK);
      EXPECT_LE(static_cast<double>(sent), share * seconds + static_cast<double>(burst + MAX_BATCH));
    }
  }
}

}  // namespace live_feed_test
