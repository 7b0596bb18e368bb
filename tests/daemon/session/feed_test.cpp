// Feeding a console: the jump when far behind, skipped bytes, 64 KiB reads; and the overview
// that goes out only when it changed.
#include <gtest/gtest.h>

#include "daemon/session/feed.h"
#include "daemon/session/overview.h"

namespace {

using namespace zarv_daemon::session;
using Range = std::pair<uint64_t, uint64_t>;
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// The arguments are the lost positions (end excluded), whether the chunk just read goes out, where
// to read next, and how many bytes to read there, 0 for none now.
FeedStep step(std::optional<Range> skipped, bool send, uint64_t cursor, uint64_t want) {
  return FeedStep{skipped, send, cursor, want};
}

// No chunk has been read yet, so `send` is false in each row. A cursor past the head must give 0
// bytes wanted; an unsigned head - cursor would wrap to a huge number.
TEST(Feed, FirstStepJumpsOnlyWhenMoreThan8MiBBehind) {
  struct Case {
    const char* what;
    uint64_t cursor, head;
    FeedStep want;
  } cases[] = {
      {"caught up", 100, 100, step({}, false, 100, 0)},
      {"a little behind", 100, 150, step({}, false, 100, 50)},
      {"reads are 64 KiB at most", 0, 1 * MiB, step({}, false, 0, 64 * KiB)},
      {"exactly 8 MiB behind: no jump", 0, 8 * MiB, step({}, false, 0, 64 * KiB)},
      {"one byte more: jump to 64 KiB before the head", 0, 8 * MiB + 1,
       step(Range{0, 8 * MiB + 1 - 64 * KiB}, false, 8 * MiB + 1 - 64 * KiB, 64 * KiB)},
      {"far behind", 5, 100 * MiB, step(Range{5, 100 * MiB - 64 * KiB}, false, 100 * MiB - 64 * KiB, 64 * KiB)},
      {"cursor past the head (recording restarted)", 200, 100, step({}, false, 200, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(first_feed_step(c.cursor, c.head), c.want) << c.what;
}

// The cursor moves to chunk_start + chunk_len, and a chunk starting beyond the old cursor reports
// the gap: from 10, a chunk of 200 at 300 skips 10 to 300 and leaves the cursor at 500. An empty
// chunk wants 0 bytes even with the head still ahead, so the feed waits instead of rereading at
// once.
TEST(Feed, StepsAfterARead) {
  struct Case {
    const char* what;
    uint64_t cursor, head, chunk_start, chunk_len;
    FeedStep want;
  } cases[] = {
      {"whole rest read", 0, 10, 0, 10, step({}, true, 10, 0)},
      {"more to read, 64 KiB at a time", 0, 200 * KiB, 0, 64 * KiB, step({}, true, 64 * KiB, 64 * KiB)},
      {"last piece smaller", 0, 100 * KiB, 0, 64 * KiB, step({}, true, 64 * KiB, 36 * KiB)},
      {"bytes rotated away are skipped", 10, 500, 300, 200, step(Range{10, 300}, true, 500, 0)},
      {"skipped, then more to read", 10, 300 * KiB, 100 * KiB, 64 * KiB,
       step(Range{10, 100 * KiB}, true, 164 * KiB, 64 * KiB)},
      {"nothing readable yet: wait", 40, 50, 40, 0, step({}, false, 40, 0)},
      {"nothing readable past a gap: skip, then wait", 40, 50, 45, 0, step(Range{40, 45}, false, 45, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_feed_step(c.cursor, c.head, c.chunk_start, c.chunk_len), c.want) << c.what;
}

TEST(Overview, SentOnlyWhenChangedAndAgainAfterANewWatch) {
  using zarv_proto::Reply;
  auto overview = [](bool frozen) { return Reply(Reply::Overview{{}, {"bot#1"}, frozen}); };
  OverviewFilter filter;
  struct Step {
    const char* what;
    bool forget;
    bool frozen;
    bool sent;
  } steps[] = {
      {"first", false, false, true},  {"same", false, false, false}, {"same again", false, false, false},
      {"changed", false, true, true}, {"same", false, true, false},  {"new watch", true, true, true},
      {"back", false, false, true},
  };
  // One filter serves all the steps, so their order matters. "new watch" repeats the last overview
  // but passes because of forget(); "back" equals the first one yet passes, since only the latest
  // sent counts.
  for (const auto& s : steps) {
    if (s.forget) filter.forget();
    auto got = filter.pass(overview(s.frozen));
    EXPECT_EQ(got.has_value(), s.sent) << s.what;
    if (got) {
      EXPECT_EQ(*got, overview(s.frozen)) << s.what;
    }
  }
}

}  // namespace
