// The recording beside a live writer: readers in other threads, and a writer process killed
// in the middle of its work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "base/fmt.h"
#include "store/log_reader.h"
#include "store/port_log.h"
#include "temp_dir.h"

using namespace zarv_store;
using zarv_store_test::TempDir;

namespace {

// The byte recorded at each cursor: lines of varying length, so line starts and index
// records fall everywhere.
char byte_for(uint64_t c) {
  // The byte depends on the cursor alone, so any thread or process can check a chunk without a
  // copy of what was written. Cursor 0 gives h = 0 and so a newline; cursor 1 gives h = 20737779,
  // which leaves 20 modulo 41, and so 'b'. The product may wrap, which does no harm as it does so
  // the same way each time.
  uint64_t h = (c * 2654435761u) >> 7;
  return h % 41 == 0 ? '\n' : static_cast<char>('a' + c % 26);
}

std::string bytes_from(uint64_t start, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = byte_for(start + i);
  return s;
}

// Checks that a chunk holds exactly the bytes written at its cursors.
::testing::AssertionResult genuine(const Chunk& c) {
  // An empty chunk passes, so a reader at the head is not counted as a failure.
  for (size_t i = 0; i < c.bytes.size(); ++i) {
    if (c.bytes[i] != byte_for(c.start + i))
      return ::testing::AssertionFailure() << "wrong byte at cursor " << c.start + i;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(LiveRecording, ReadersBesideAWriterSeeOnlyWrittenBytes) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 64 << 10, 256 << 10);  // rotations and pruning
  ASSERT_TRUE(log);
  std::atomic<uint64_t> head{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> reasons;
  // Threads report through here and the main thread turns the reasons into test failures at the
  // end. The counter takes in every failure, while the list stops at ten to keep the output short.
  auto note = [&](std::string why) {
    failures++;
    std::lock_guard lock(mu);
    if (reasons.size() < 10) reasons.push_back(std::move(why));
  };

  std::thread writer([&] {
    std::mt19937_64 rng(1);
    while (head.load() < (3u << 20)) {
      uint64_t c = log->cursor();
      size_t n = 1 + rng() % 8192;
      // The time of a chunk is its starting cursor, so times grow with cursors.
      if (auto a = log->append(bytes_from(c, n), static_cast<int64_t>(c)); !a) {
        note("append: " + a.error().display());
        break;
      }
      // Stored after the append has returned, so a reader that loads h knows that the bytes below
      // h have been written.
      head.store(log->cursor());
    }
    // Also reached when an append fails; otherwise the readers would loop for ever and the joins
    // would hang.
    stop = true;
  });

  auto reader = [&](int seed) {
    std::mt19937_64 rng(seed);
    LogReader r(t.path());
    while (!stop) {
      uint64_t h = head.load();
      // Any cursor from 0 to h, both included. With 3 MiB written and 256 KiB kept, many of these
      // are already pruned.
      uint64_t from = h ? rng() % (h + 1) : 0;
      switch (rng() % 4) {
        case 0: {
          // The chunk may start after from when pruning has removed those bytes, but never before
          // it.
          auto c = r.read(from, 1 + rng() % 200000);
          if (!c) note("read: " + c.error().display());
          else if (!genuine(*c) || c->start < from) note(fmt::format("read {}: wrong bytes", from));
          break;
        }
        case 1: {
          auto c = r.read_range(from, from + rng() % 300000);
          if (!c) note("read_range: " + c.error().display());
          else if (!genuine(*c)) note(fmt::format("read_range {}: wrong bytes", from));
          break;
        }
        case 2: {
          auto c = r.tail_lines(static_cast<uint32_t>(rng() % 50));
          // A line start follows a newline, unless it is the oldest kept byte.
          if (!c) note("tail_lines: " + c.error().display());
          else if (*c > 0 && *c < h && byte_for(*c - 1) != '\n') {
            auto segs = r.segments();
            if (!segs || segs->empty() || *c > segs->front().start + (2u << 20))
              note(fmt::format("tail_lines: {} is no line start", *c));
          }
          break;
        }
        case 3: {
          // Times here are starting cursors, so no record has a time above its own cursor. An
          // answer below from would therefore point at a record older than the time asked for.
          auto c = r.cursor_at(static_cast<int64_t>(from));
          if (!c) note("cursor_at: " + c.error().display());
          else if (*c < from) {
            std::string segs;
            if (auto l = r.segments())
              for (auto& sg : *l) segs += fmt::format(" {}+{}", sg.start, sg.length);
            note(fmt::format("cursor_at {} gave {}; segments{}", from, *c, segs));
          }
          auto idx = r.index(from, from + 100000);
          if (!idx) note("index: " + idx.error().display());
          else
            for (auto& rec : *idx)
              if (rec.cursor < from || rec.time > static_cast<int64_t>(rec.cursor))
                note(fmt::format("index record {} at {}", rec.cursor, rec.time));
          break;
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader, 100 + i);
  // The writer ends first and sets stop, which lets the readers finish. After the joins no thread
  // touches reasons, so it is read without the lock.
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& why : reasons) ADD_FAILURE() << why;
}

TEST(LiveRecording, KilledWriterLosesNothingItWrote) {
  TempDir t;
  // The child publishes the head after each completed append.
  auto* done = static_cast<std::atomic<uint64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  new (done) std::atomic<uint64_t>(0);
  constexpr size_t MAX_CHUNK = 9000;

  for (int round = 0; round < 3; ++round) {
    uint64_t before = done->load();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The total limit of 2^40 bytes rules out pruning, so the whole recording can be checked
      // from cursor 0 after each kill.
      auto log = PortLog::open_with(t.path(), 100 << 10, 1ull << 40);
      // A head below the published count means that completed bytes were lost. The child leaves
      // with _exit, which runs no destructors, so the temporary directory it shares with the
      // parent is not cleaned up from here.
      if (!log || log->cursor() < done->load()) ::_exit(3);
      std::mt19937_64 rng(round);
      for (;;) {
        uint64_t c = log->cursor();
        if (!log->append(bytes_from(c, 1 + rng() % MAX_CHUNK), static_cast<int64_t>(c))) ::_exit(4);
        done->store(log->cursor());
        // Syncs are rare on purpose for this check: bytes already handed to the kernel outlive the
        // process, so completed appends must survive a SIGKILL without one.
        if (rng() % 64 == 0) (void)log->sync();
      }
    }
    // Let it run a little past its first appends, then kill it mid-work.
    while (done->load() < before + (512u << 10)) {
      int st;
      // With WNOHANG the result is 0 while the child still runs. A child that left with code 3 or
      // 4 is caught here, where the loop would otherwise wait for a count that no longer grows.
      ASSERT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "writer exited early";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the signal ended the child and not an _exit of its own just before it.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Read once the child has been reaped, so the count can no longer change.
    uint64_t completed = done->load();
    auto log = PortLog::open_with(t.path(), 100 << 10, 1ull << 40);
    ASSERT_TRUE(log) << log.error().display();
    EXPECT_GE(log->cursor(), completed);
    // The kill may fall between an append and the store that publishes it, so the head can be
    // ahead of the count, but by no more than one chunk.
    EXPECT_LE(log->cursor(), completed + MAX_CHUNK);
    LogReader r(t.path());
    auto all = r.read_range(0, log->cursor());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->start, 0u);
    EXPECT_EQ(all->bytes.size(), log->cursor());
    EXPECT_TRUE(genuine(*all));
    auto idx = r.index(0, UINT64_MAX);
    ASSERT_TRUE(idx);
    for (size_t i = 0; i < idx->size(); ++i) {
      EXPECT_LT((*idx)[i].cursor, log->cursor());
      if (i) {
        // Strictly increasing cursors show that reopening after a kill neither repeats an index
        // record nor puts one out of order.
        EXPECT_LT((*idx)[i - 1].cursor, (*idx)[i].cursor);
      }
      const uint64_t c = (*idx)[i].cursor;
      // Every record is a line start or a chunk start, whose time is that chunk's cursor.
      EXPECT_LE((*idx)[i].time, static_cast<int64_t>(c));
    }
    // The recovered head may include a chunk that was never published. Storing it makes the next
    // child answer for those bytes too, and the next round counts its 512 KiB from there.
    done->store(log->cursor());
  }
  ::munmap(done, sizeof(std::atomic<uint64_t>));
}
