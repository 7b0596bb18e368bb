/*
 * Checks how a requested position becomes a byte cursor in a recording. resolve handles each kind
 * of Since and keeps the answer between the oldest kept byte and the head; unfinished_line_start
 * finds where the last line without a newline begins.
 */
#include "text/resolve.h"

#include <gtest/gtest.h>

#include "store/port_log.h"
#include "temp_dir.h"

using namespace zarv_text;
using zarv_proto::Since;
using zarv_store::LogReader;
using zarv_store::PortLog;
using zarv_store_test::TempDir;

TEST(TextResolve, EveryKindOfPosition) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 10, 25);
  ASSERT_TRUE(log);
  // Segments of 10 bytes each; the oldest ones are pruned, so the oldest kept cursor is > 0.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(log->append("line " + std::to_string(i) + "...\n", 1'000'000'000LL * (i + 1)));
  LogReader r(t.path());
  uint64_t head = log->cursor();
  uint64_t oldest = r.segments()->front().start;
  ASSERT_GT(oldest, 0u);
  // Ten seconds after the epoch; the records carry the times 1 s to 6 s, all in the past.
  const int64_t now = 10'000'000'000;
  struct Case {
    Since since;
    uint64_t want;
  } cases[] = {
      {Since::Cursor{0}, oldest},
      {Since::Cursor{oldest + 3}, oldest + 3},
      {Since::Cursor{head + 100}, head},
      {Since::TailLines{0}, head},
      {Since::TailLines{1}, head - 10},
      {Since::TailLines{1000}, oldest},
      {Since::Head{}, head},
      {Since::Start{}, oldest},
      {Since::AgoMs{0}, head},                                   // no record in the future
      {Since::AgoMs{static_cast<uint64_t>(now / 1'000'000) - 1}, oldest},  // 1 ms after the epoch
      {Since::AgoMs{UINT64_MAX}, oldest},                       // saturates
  };
  for (auto& c : cases) {
    auto got = resolve(r, c.since, now);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.since.debug();
  }
  // A record stamped in the future answers age 0 with its cursor.
  ASSERT_TRUE(log->append("future\n", now + 5));
  // `head` was read before this append, so it is the cursor of the new record.
  EXPECT_EQ(*resolve(r, Since::AgoMs{0}, now), head);
  // A folder that does not exist resolves to 0 instead of failing.
  EXPECT_EQ(*resolve(LogReader(t / "none"), Since::Start{}), 0u);
}

// The answer is the byte after the last newline, or 0 without one. "one\nroot" and "@b:~# " give
// 4: the line began in the first chunk, so the start of the last chunk, 8, would be wrong.
TEST(TextResolve, UnfinishedLineStart) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    uint64_t want;
  } cases[] = {
      {"empty recording", {}, 0},
      {"ends with a newline", {"one\n", "two\n"}, 8},
      {"a prompt after finished lines", {"one\ntwo\n", "root@b:~# "}, 8},
      {"a prompt written in pieces", {"one\nroot", "@b:~# "}, 4},
      {"only an unfinished line", {"=> "}, 0},
  };
  for (const Case& c : cases) {
    TempDir t;
    auto log = PortLog::open_with(t.path(), 1024, 4096);
    ASSERT_TRUE(log);
    int64_t ts = 1;
    for (const std::string& chunk : c.chunks) ASSERT_TRUE(log->append(chunk, ts++));
    auto got = unfinished_line_start(LogReader(t.path()));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}
