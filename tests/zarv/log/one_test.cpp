/*
 * Checks the printing of a single recording: raw or stripped bytes, line times, event lines and
 * the choice of the first byte to print. A test appends bytes to a log at chosen times, then a
 * reader loads the events, passes over the bytes and sends them through a formatter into an output
 * that fills a string. Positions are byte offsets counted from the start of the recording, so the
 * expected numbers follow from the lengths of the appended texts. Events are loaded before the
 * pass that should show them.
 */
#include <string>

#include <gtest/gtest.h>

#include "recording.h"
#include "zarv/log/one.h"

namespace zl = zarv::log;

namespace {

class OnePort : public zarv_test::Ports {
 protected:
  // Everything `zarv log` would print from `start`, read `read_max` bytes at a time.
  std::string print(uint64_t start, bool ts, bool strip, bool events, uint64_t read_max = zl::ONE_READ_MAX,
                    bool tty = false) {
    // The string is declared outside the block because the output's callback writes to it; out is
    // destroyed before text is returned, with no explicit flush needed here.
    std::string text;
    {
      zl::Output out([&](std::string_view b) { text.append(b); });
      zl::Formatter fmt(out, ts, tty, strip);
      zl::OnePort one(zarv_store::LogReader(dir("board")), start, fmt, events, read_max);
      EXPECT_TRUE(one.load_events());
      EXPECT_TRUE(one.pass());
    }
    return text;
  }
  // Adds one line to the events file directly, without the log. The recording's directory must
  // already exist, so call open first; cursor is the byte offset the event belongs to.
  void event(int64_t t, uint64_t cursor, std::string kind, std::optional<std::string> detail = std::nullopt) {
    std::FILE* f = std::fopen((dir("board") / "events.jsonl").c_str(), "a");
    std::string line = zarv_store::encode_event_line({t, cursor, std::move(kind), std::move(detail)});
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
};

TEST_F(OnePort, RawStrippedAndTimed) {
  auto log = open("board");
  ASSERT_TRUE(log.append("boot \x1b[1mok\x1b[0m\r\n", at(1)));
  ASSERT_TRUE(log.append("half", at(2500)));
  ASSERT_TRUE(log.append(" line\n$ \b", at(61'000)));
  ASSERT_TRUE(log.sync());

  const std::string raw = "boot \x1b[1mok\x1b[0m\r\nhalf line\n$ \b";
  EXPECT_EQ(print(0, false, false, false), raw);
  // The escape sequences straddle reads of 3 bytes: the stripper's state carries over.
  for (uint64_t chunk : {1u, 3u, 256u << 10}) {
    EXPECT_EQ(print(0, false, true, false, chunk), "boot ok\nhalf line\n$ ") << chunk;
    // A line shows the time of its first byte: "half" came at 2.5 s, so the line reads
    // 12:00:02.500 although its end came at 61 s.
    EXPECT_EQ(print(0, true, false, false, chunk),
              "[12:00:00.001] boot \x1b[1mok\x1b[0m\r\n[12:00:02.500] half line\n[12:01:01.000] $ \b")
        << chunk;
  }
  // Starting inside a line: no index record at or before the first byte.
  EXPECT_EQ(print(6, true, false, false), "[--:--:--.---] [1mok\x1b[0m\r\n[12:00:02.500] half line\n[12:01:01.000] $ \b");
}

TEST_F(OnePort, EventsAtTheirCursors) {
  auto log = open("board");
  ASSERT_TRUE(log.append("first\nsec", at(0)));
  event(at(5), 0, "open");
  // "first\n" is 6 bytes and "sec" ends at 9, so this event falls inside a line. The printer
  // breaks the line there, and the escape byte in the detail shows as U+FFFD.
  event(at(6), 9, "human", "typed \x1b[31m");
  ASSERT_TRUE(log.append("ond\n", at(10)));
  event(at(20), 13, "closed");
  ASSERT_TRUE(log.sync());

  EXPECT_EQ(print(0, false, false, true),
            "── zarv 12:00:00.005 open ──\n"
            "first\n"
            "sec\n"
            "── zarv 12:00:00.006 human typed \xEF\xBF\xBD[31m ──\n"
            "ond\n"
            "── zarv 12:00:00.020 closed ──\n");
  // Events before the start are left out; on a terminal the event lines are dimmed.
  EXPECT_EQ(print(6, false, false, true, zl::ONE_READ_MAX, true),
            "sec\n\x1b[2m── zarv 12:00:00.006 human typed \xEF\xBF\xBD[31m ──\x1b[0m\n"
            "ond\n\x1b[2m── zarv 12:00:00.020 closed ──\x1b[0m\n");
}

TEST_F(OnePort, FollowingKeepsOnlyTheIndexItNeeds) {
  auto log = open("board");
  std::string text;
  zl::Output out([&](std::string_view b) { text.append(b); });
  zl::Formatter fmt(out, true, false, false);
  zl::OnePort one(zarv_store::LogReader(dir("board")), 0, fmt, true);
  ASSERT_TRUE(one.load_events());
  std::string expected;
  for (int pass = 0; pass < 200; ++pass) {
    ASSERT_TRUE(log.append("line " + std::to_string(pass) + "\n", at(pass * 1000)));
    ASSERT_TRUE(log.append("more\n", at(pass * 1000 + 1)));
    // The event sits at the current end of the log, so it prints after both lines of this pass.
    if (pass == 100) event(at(pass * 1000 + 2), log.cursor(), "mode", "observe");
    ASSERT_TRUE(one.load_events());
    ASSERT_TRUE(one.pass());
    // The output is still alive when text is compared, so what it holds must be pushed out by
    // hand.
    out.flush();
    // Two timed lines arrive in a pass, 400 over the loop, yet at most one index record may stay
    // in memory.
    EXPECT_LE(fmt.index_held(), 1u) << pass;
    expected += "[" + zl::clock_ms(at(pass * 1000)) + "] " + "line " + std::to_string(pass) + "\n";
    expected += "[" + zl::clock_ms(at(pass * 1000 + 1)) + "] " + "more\n";
    if (pass == 100) expected += "── zarv 12:01:40.002 mode observe ──\n";
  }
  EXPECT_EQ(text, expected);
}

TEST_F(OnePort, StartPositions) {
  // Lines are 7 bytes and segments are limited to 16, so the 70 bytes spread over several segments
  // and the oldest can be removed.
  auto log = open("board", 16);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(log.append("line " + std::to_string(i) + "\n", at(i * 60'000)));
  ASSERT_TRUE(log.sync());
  zarv_store::LogReader reader(dir("board"));
  auto segs = reader.segments().value();
  ASSERT_GT(segs.size(), 1u);
  // Drop the oldest segment, as the store's pruning would.
  std::filesystem::remove(dir("board") / zarv_store::segment_raw_name(segs[0].start));
  std::filesystem::remove(dir("board") / zarv_store::segment_idx_name(segs[0].start));
  uint64_t oldest = segs[1].start, head = segs.back().end();
  int64_t now = at(9 * 60'000) + 30'000'000'000LL;

  auto pos = [&](std::optional<std::string> since, std::optional<uint32_t> lines) {
    return zl::start_position(reader, since, lines, now);
  };
  EXPECT_EQ(pos(std::nullopt, 0u).value(), head);
  EXPECT_EQ(pos(std::nullopt, 2u).value(), head - 14);
  // A given start wins over the line count, and a cursor before the oldest kept byte moves up to
  // it.
  EXPECT_EQ(pos("start", 2u).value(), oldest);
  EXPECT_EQ(pos("c:0", std::nullopt).value(), oldest);
  EXPECT_EQ(pos("c:+70", std::nullopt).value(), 70u);
  EXPECT_EQ(pos("90", std::nullopt).value(), head - 14);  // the line of 60 s before the last one on
  EXPECT_EQ(pos("1s", std::nullopt).value(), head);
  EXPECT_EQ(pos("c:x", std::nullopt).error().display(), "invalid digit found in string");
  EXPECT_EQ(pos("now", std::nullopt).error().display(), "bad --since `now` (try 30s, 10m, 2h, start, c:1234)");
}

}  // namespace
