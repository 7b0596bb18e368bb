#include "zarv/attach/text.h"

#include <gtest/gtest.h>

namespace zarv::attach {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ConsoleText, ShortCountsCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 79) + "…"},
      {repeat("a", 200), repeat("a", 79) + "…"},
      {repeat("é", 80), repeat("é", 80)},  // 160 bytes, 80 characters
      {repeat("é", 81), repeat("é", 79) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(short_text(c.in), c.out) << c.in;
}

TEST(ConsoleText, SmallTexts) {
  EXPECT_EQ(printable(' '), "0x20");
  EXPECT_EQ(printable('a'), "a");
  EXPECT_EQ(printable('!'), "!");
  EXPECT_EQ(printable('~'), "~");
  EXPECT_EQ(printable(0x7f), "0x7f");
  EXPECT_EQ(printable(0x1b), "0x1b");
  EXPECT_EQ(printable(0xc3), "0xc3");

  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1.0 KiB");
  EXPECT_EQ(size_text(1536), "1.5 KiB");
  EXPECT_EQ(size_text(1048575), "1024.0 KiB");
  EXPECT_EQ(size_text(1048576), "1.0 MiB");

  EXPECT_EQ(minutes_left(1061, 1000), 2u);
  EXPECT_EQ(minutes_left(1060, 1000), 1u);
  EXPECT_EQ(minutes_left(1001, 1000), 1u);
  EXPECT_EQ(minutes_left(1000, 1000), 0u);
  EXPECT_EQ(minutes_left(900, 1000), 0u);

  // What agents control cannot end a title or start a sequence.
  EXPECT_EQ(shown("a\x07" "b\x1b]0;x\n"), "a\xef\xbf\xbd" "b\xef\xbf\xbd]0;x\xef\xbf\xbd");
}

TEST(ConsoleText, ARequestNamedInOneLine) {
  zarv_proto::control::Ticket t;
  t.id = 7;
  t.port = "board";
  t.principal = "k#1";
  t.kind = "exec";
  t.payload = "rm -rf /tmp/zz; echo \u00a0" + repeat("w", 200);
  t.context = "linux";
  const std::string head = "#7 k#1 exec `";
  const std::string marked_start = "rm -rf /tmp/zz; echo \\u{a0}";
  // Marked as everywhere, cut to the first 79 characters.
  EXPECT_EQ(ticket_head(t), head + marked_start + repeat("w", 79 - marked_start.size()) + "…`");
  const std::string all = marked_start + repeat("w", 200);
  // The notice's own words around the request: 27 and 35 columns; the request has the rest of
  // the row, "…" included.
  const std::string before = "k#1 → board (linux): exec `";
  const std::string after = "` — Ctrl-T y once · a always · n no";
  EXPECT_EQ(ticket_notice(t, "ls"), before + "ls" + after);
  zarv_proto::control::Ticket floor = t;
  floor.kind = "floor";
  struct Case {
    const zarv_proto::control::Ticket& ticket;
    size_t columns;
    std::string reminder;
  };
  const Case cases[] = {
      {t, 0, before + all.substr(0, 79) + "…" + after},  // width unknown: as `short_text` cuts it
      {t, 80, before + all.substr(0, 17) + "…" + after},
      {t, 200, before + all.substr(0, 137) + "…" + after},
      {t, 40, before + all.substr(0, 9) + "…" + after},  // too narrow for the rest: a little all the same
      {floor, 80, "k#1 asks to " + all.substr(0, 36) + "… — Ctrl-T y hand it over · n no"},
  };
  for (const Case& c : cases) EXPECT_EQ(ticket_reminder(c.ticket, c.columns), c.reminder) << c.columns;
  EXPECT_EQ(ticket_keys("floor"), "Ctrl-T y hand it over · n no");
  EXPECT_EQ(ticket_keys("secret"), "Ctrl-T y to type it (hidden) · n decline");
  EXPECT_EQ(ticket_keys("send"), "Ctrl-T y once · a always · n no");
  // The exit-status marker zarv adds is shown after the agent's text, said to be zarv's.
  t.payload = "uname -a";
  t.added = "; echo \"__ZARV_\"\"XXXX_$?\"";
  const std::string added = " + `; echo \"__ZARV_\"\"XXXX_$?\"` (added by zarv to read the exit status)";
  EXPECT_EQ(ticket_head(t), "#7 k#1 exec `uname -a`" + added);
  EXPECT_EQ(ticket_notice(t, "uname -a"), before + "uname -a`" + added + " — Ctrl-T y once · a always · n no");
  EXPECT_EQ(answer_question(t, zarv_proto::control::Decision::Once),
            "approve once? #7 k#1 exec `uname -a`" + added + " · y confirms · any other key cancels");
}

TEST(ConsoleText, ChunkArithmetic) {
  struct Case {
    uint64_t pos;
    size_t n;
    uint64_t cursor, live_from;
    ChunkPlan plan;
  };
  const Case cases[] = {
      // Wholly shown already.
      {0, 10, 10, 100, {true, 0, 0, false}},
      {0, 10, 50, 100, {true, 0, 0, false}},
      // All backlog.
      {0, 10, 0, 100, {false, 0, 10, false}},
      // Straddles the cursor: only the part after it.
      {0, 10, 4, 100, {false, 4, 10, false}},
      // Ends exactly at the backlog's end: the backlog is over.
      {90, 10, 90, 100, {false, 0, 10, true}},
      // Straddles live_from: backlog, then live.
      {95, 10, 95, 100, {false, 0, 5, true}},
      // Both: shown part, backlog part, live part.
      {95, 10, 97, 100, {false, 2, 5, true}},
      // All live.
      {100, 10, 100, 100, {false, 0, 0, true}},
      {200, 10, 100, 100, {false, 0, 0, true}},
      // The cursor beyond live_from: nothing filtered.
      {100, 10, 105, 100, {false, 5, 5, true}},
  };
  for (const Case& c : cases) {
    ChunkPlan p = plan_chunk(c.pos, c.n, c.cursor, c.live_from);
    EXPECT_EQ(p.ignore, c.plan.ignore) << c.pos << "+" << c.n;
    if (p.ignore) continue;
    EXPECT_EQ(p.skip, c.plan.skip) << c.pos << "+" << c.n;
    EXPECT_EQ(p.split, c.plan.split) << c.pos << "+" << c.n;
    EXPECT_EQ(p.backlog_over, c.plan.backlog_over) << c.pos << "+" << c.n;
  }
}

}  // namespace
}  // namespace zarv::attach
