// The live tail: the window of newest bytes kept in memory, its bounds per port and in all,
// and the reader that walks the files forward with its segment kept open.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "store/backlog_reader.h"
#include "store/live_tail.h"
#include "store/log_reader.h"
#include "store/port_log.h"
#include "temp_dir.h"

using namespace zarv_store;
using zarv_store_test::TempDir;

namespace {

constexpr uint64_t KiB = 1024;

// Collects [from, to) in slices of at most 1000 bytes, each of which must start where the last one
// ended. It stops early when the window has nothing at from, so a hole shows up as a short result.
// The loop relies on a slice that is present holding at least one byte.
std::string read_all(const LiveTail& t, uint64_t from, uint64_t to) {
  std::string out;
  while (from < to) {
    auto s = t.read(from, to, 1000);
    if (!s) break;
    EXPECT_EQ(s->start, from);
    out += s->bytes;
    from += s->bytes.size();
  }
  return out;
}

TEST(LiveTail, ServesWhatWasAppendedUpToTheGivenEnd) {
  // A budget of 1 GiB is far above what this window can hold, so only the port's own limits matter
  // here.
  auto budget = std::make_shared<TailBudget>(1 << 30);
  LiveTail t(256 * KiB, 64 * KiB, budget);
  t.clear(100);
  EXPECT_TRUE(t.holds(100)) << "a reader at the head is live before anything arrives";
  EXPECT_FALSE(t.read(100, 200, 10)) << "nothing held yet";
  t.append(100, "hello ");
  t.append(106, "world");
  EXPECT_EQ(read_all(t, 100, 111), "hello world");
  EXPECT_EQ(read_all(t, 103, 108), "lo wo") << "stops before the end asked for (the published head)";
  EXPECT_FALSE(t.read(111, 200, 10)) << "the head itself holds nothing yet";
  EXPECT_FALSE(t.read(99, 200, 10)) << "below the window: the files";
  EXPECT_TRUE(t.holds(111));
  EXPECT_FALSE(t.holds(99));
  auto s = t.read(100, 111, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes, "hel") << "at most max bytes";
}

TEST(LiveTail, AGapStartsTheWindowAnewAndForgetBelowFollowsPruning) {
  auto budget = std::make_shared<TailBudget>(1 << 30);
  LiveTail t(256 * KiB, 64 * KiB, budget);
  t.append(0, "abc");
  // The window ended at 3, so an append at 10 cannot join it: "abc" is dropped and the low end
  // moves to 10.
  t.append(10, "xyz");  // bytes 3..10 were never recorded
  EXPECT_EQ(t.low(), 10u);
  EXPECT_FALSE(t.read(0, 13, 10));
  EXPECT_EQ(read_all(t, 10, 13), "xyz");
  t.forget_below(12);
  EXPECT_FALSE(t.read(11, 13, 10));
  EXPECT_EQ(read_all(t, 12, 13), "z");
  // 50 lies past the window's end at 13, so nothing is left and the empty window moves to 50,
  // where a reader then counts as live.
  t.forget_below(50);
  EXPECT_FALSE(t.holds(13));
  EXPECT_TRUE(t.holds(50));
}

TEST(LiveTail, MemoryIsBoundedPerPortAndInAll) {
  auto budget = std::make_shared<TailBudget>(1 * 1024 * KiB);
  std::string chunk(4 * KiB, 'x');
  {
    LiveTail t(512 * KiB, 128 * KiB, budget);
    uint64_t c = 0;
    // About 3.9 MiB passes through a window capped at 512 KiB, so old bytes are dropped many times
    // over.
    for (int i = 0; i < 1000; ++i, c += chunk.size()) t.append(c, chunk);
    EXPECT_LE(t.held(), 512 * KiB) << "per port";
    // 448 is the cap less 64 KiB, which leaves room for one block to be let go at a time.
    EXPECT_GE(t.held(), 448 * KiB) << "and it keeps close to its cap";
    EXPECT_EQ(t.high(), c);
    // The bytes between low and high are never more than the memory counted as held.
    EXPECT_GE(t.low(), c - t.held());
  }
  // The second half uses the same budget, so memory still counted for the dropped window would
  // push the later ports down to their floor too early.
  EXPECT_EQ(budget->held.load(), 0u) << "a dropped window gives its memory back";
  std::vector<std::unique_ptr<LiveTail>> ports;
  for (int p = 0; p < 8; ++p) {
    ports.push_back(std::make_unique<LiveTail>(512 * KiB, 128 * KiB, budget));
    uint64_t c = 0;
    // 1200 KiB per port, more than twice its cap, so each window grows as far as the shared budget
    // lets it.
    for (int i = 0; i < 300; ++i, c += chunk.size()) ports.back()->append(c, chunk);
  }
  // Eight ports of 512 KiB would hold 4 MiB: past the cap a window that grows keeps only
  // its floor (and the block being filled).
  EXPECT_LE(budget->held.load(), 1 * 1024 * KiB + 8 * (128 + 64) * KiB);
  for (auto& t : ports) EXPECT_GE(t->held(), 128 * KiB);
  // Starts at 2 because the first two ports may fill the budget by themselves: 2 × 512 KiB is the
  // whole 1 MiB.
  for (size_t p = 2; p < ports.size(); ++p) EXPECT_LE(ports[p]->held(), (128 + 64) * KiB) << p;
}

TEST(LiveTail, ASliceOutlivesTheWindowThatDroppedIt) {
  auto budget = std::make_shared<TailBudget>(1 << 30);
  LiveTail t(128 * KiB, 64 * KiB, budget);
  t.append(0, std::string(1000, 'a'));
  auto s = t.read(0, 1000, 1000);
  ASSERT_TRUE(s);
  // The chunks follow on without a gap, from 1000 up, and their 640 KiB push the first bytes out
  // of a 128 KiB window. A slice that looked into reused memory would now show 'b'.
  for (int i = 0; i < 10; ++i) t.append(1000 + i * 64 * KiB, std::string(64 * KiB, 'b'));
  EXPECT_FALSE(t.holds(0));
  EXPECT_EQ(s->bytes, std::string(1000, 'a'));
}

TEST(PortLog, OldestKeptFollowsThePruning) {
  TempDir d;
  auto log = PortLog::open_with(d.path(), 10, 20);
  ASSERT_TRUE(log);
  struct Step {
    size_t n;
    uint64_t oldest;
  } steps[] = {{8, 0}, {8, 0}, {1, 0}, {16, 0}, {1, 16}, {4, 16}, {10, 16}, {1, 33}};
  // A chunk is not split, so segments run past their 10-byte limit: 8 + 8 ends one at 16, and 1 +
  // 16 ends the next at 33. The 16-byte chunk brings the total to 33, over the limit of 20, yet
  // the oldest stays 0 until the next chunk opens a segment and the first one is dropped.
  for (const auto& s : steps) {
    ASSERT_TRUE(log->append(std::string(s.n, 'x'), 1));
    EXPECT_EQ(log->oldest_kept(), s.oldest) << "after the chunk ending at " << log->cursor();
  }
  ASSERT_TRUE(log->sync());
  auto segs = LogReader(d.path()).segments();
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().start, log->oldest_kept()) << "what the pruning left";
  auto again = PortLog::open_with(d.path(), 10, 20);
  ASSERT_TRUE(again);
  // A reopened log has only the files to go by, and must find the same oldest byte.
  EXPECT_EQ(again->oldest_kept(), log->oldest_kept());
}

// The reader that keeps its segment open answers as a fresh LogReader would, across
// rotations and pruning, without listing the directory for every read.
TEST(BacklogReader, ReadsWhatLogReaderReadsWhileTheWriterRotatesAndPrunes) {
  TempDir d;
  // Some 140 KB goes through a log limited to 16 KiB, so segments are rotated and removed under
  // both readers.
  auto log = PortLog::open_with(d.path(), 4 * KiB, 16 * KiB);
  ASSERT_TRUE(log);
  std::mt19937 rng(7);
  BacklogReader backlog(d.path());
  LogReader fresh(d.path());
  uint64_t cursor = 0;
  uint64_t reads = 0;
  for (int round = 0; round < 400; ++round) {
    size_t n = rng() % 700;
    std::string bytes(n, 'a');
    for (auto& c : bytes) c = static_cast<char>('a' + rng() % 26);
    ASSERT_TRUE(log->append(bytes, 1));  // no background: pruning is done on return
    // A slow walker lags behind and sometimes jumps.
    if (rng() % 50 == 0) cursor = rng() % (log->cursor() + 1);
    for (int k = 0; k < 2; ++k) {
      uint64_t want = 1 + rng() % 2000;
      auto a = backlog.read(cursor, want);
      auto b = fresh.read(cursor, want);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->start, b->start) << "round " << round;
      ASSERT_EQ(a->bytes, b->bytes) << "round " << round;
      // Goes on from the chunk's start, not from the cursor asked for, since pruning may have
      // moved the start forward.
      cursor = a->start + a->bytes.size();
      ++reads;
    }
  }
  (void)reads;
}

TEST(BacklogReader, WalksABacklogWithoutListingTheDirectoryPerRead) {
  TempDir d;
  // The total limit is far above what is written, so nothing is pruned and an offset in all is
  // also a cursor.
  auto log = PortLog::open_with(d.path(), 64 * KiB, 1 << 30);
  ASSERT_TRUE(log);
  std::string all;
  for (int i = 0; all.size() < 256 * KiB; ++i) {
    std::string line = "line " + std::to_string(i) + " of the backlog\n";
    all += line;
    ASSERT_TRUE(log->append(line, 1));
  }
  BacklogReader backlog(d.path());
  std::string got;
  uint64_t reads = 0;
  while (got.size() < all.size()) {
    auto c = backlog.read(got.size(), 1000);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->start, got.size());
    // An empty chunk would leave got as it is and the loop would never end.
    ASSERT_FALSE(c->bytes.empty());
    got += c->bytes;
    ++reads;
  }
  EXPECT_EQ(got, all);
  EXPECT_GE(reads, 262u);
  // 256 KiB in 64 KiB segments is about four segments, against more than 262 reads of at most 1000
  // bytes.
  EXPECT_LE(backlog.listings(), 6u) << "one listing per segment entered";
}

}  // namespace
