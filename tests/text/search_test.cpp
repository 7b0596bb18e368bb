/*
 * Checks the search for the newest lines that match a pattern, with the lines around them.
 * newest_matches works on a given range with the limits it is given; search_log searches from a
 * start to the end of the recording, clamps limit and context, and looks back a bounded distance.
 * Fixture writes small recordings for the exact cases. The last test compares the fast search with
 * a plain line-by-line walk over large random recordings, since the fast one must give the same
 * hits, context and `dropped` flag.
 */
#include "text/search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <deque>
#include <random>

#include "base/regex.h"
#include "store/port_log.h"
#include "temp_dir.h"
#include "text/line.h"

using namespace zarv_text;
using zarv_store::LogReader;
using zarv_store::PortLog;
using zarv_store_test::TempDir;

namespace {

// A recording of `text` in its own folder. The folder goes with the Fixture, so it has to outlive
// the readers made from it.
struct Fixture {
  TempDir dir;
  uint64_t head = 0;
  explicit Fixture(const std::string& text) {
    auto log = PortLog::open_with(dir.path(), 64, 1u << 30);  // many small segments
    EXPECT_TRUE(log);
    // Chunks of 7 bytes, stamped 1000 plus their offset, split lines between appends. A line's
    // expected time is that of the chunk holding its first byte.
    for (size_t i = 0; i < text.size(); i += 7) EXPECT_TRUE(log->append(text.substr(i, 7), 1000 + static_cast<int64_t>(i)));
    head = log->cursor();
  }
  LogReader reader() const { return LogReader(dir.path()); }
};

zarv_base::Regex re(const char* p) {
  auto r = zarv_base::compile_regex(p);
  EXPECT_TRUE(r);
  return *r;
}

// Reduces the hits to their line texts, oldest first, for comparison with a plain list.
std::vector<std::string> texts(const Matches& m) {
  std::vector<std::string> out;
  for (auto& h : m.hits) out.push_back(h.text);
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(NewestMatches, ContextAroundEachHit) {
  // "a\n" takes bytes 0 and 1, so "err 1" starts at 2 and, after 6 bytes for it and 2 for "b\n",
  // "err 2" starts at 10.
  Fixture f("a\nerr 1\nb\nerr 2\nc\nd\ne\nerr 3");
  auto m = newest_matches(f.reader(), 0, f.head, *re("err"), 10, 2);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->dropped);
  ASSERT_EQ(texts(*m), (V{"err 1", "err 2", "err 3"}));
  // A match among an earlier hit's following lines is in its after-list and a hit of its own.
  EXPECT_EQ(m->hits[0].before, (V{"a"}));
  EXPECT_EQ(m->hits[0].after, (V{"b", "err 2"}));
  EXPECT_EQ(m->hits[1].before, (V{"err 1", "b"}));
  EXPECT_EQ(m->hits[1].after, (V{"c", "d"}));
  // The unfinished last line is searched; near the end fewer lines follow.
  EXPECT_EQ(m->hits[2].before, (V{"d", "e"}));
  EXPECT_TRUE(m->hits[2].after.empty());
  EXPECT_EQ(m->hits[0].cursor, 2u);
  EXPECT_EQ(m->hits[1].cursor, 10u);
  // Cursor 2 lies in the first chunk, stamped 1000, and cursor 10 in the second, which starts at
  // 7.
  EXPECT_EQ(m->hits[0].time, 1000);
  EXPECT_EQ(m->hits[1].time, 1007);
}

TEST(NewestMatches, ContextBeyondTheAgentsCap) {
  // Direct callers are not held to the agent's cap of 10 lines.
  std::string text;
  for (int i = 0; i < 30; ++i) text += (i == 15 ? "hit " : "l") + std::to_string(i) + "\n";
  Fixture f(text);
  auto m = newest_matches(f.reader(), 0, f.head, *re("hit"), 10, 12);
  ASSERT_TRUE(m);
  ASSERT_EQ(texts(*m), (V{"hit 15"}));
  EXPECT_EQ(m->hits[0].before.size(), 12u);
  // 15 - 12 = 3 is the first line before the hit, and 15 + 12 = 27 the last one after it.
  EXPECT_EQ(m->hits[0].before.front(), "l3");
  EXPECT_EQ(m->hits[0].after.size(), 12u);
  EXPECT_EQ(m->hits[0].after.back(), "l27");
}

TEST(NewestMatches, LimitsAndZeroContext) {
  Fixture f("x1\nx2\ny\nx3\n");
  // Three lines match but one may be kept: the newest stays, and `dropped` tells that older ones
  // were left out. Its context still comes from the line before it.
  auto one = newest_matches(f.reader(), 0, f.head, *re("x"), 1, 1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->dropped);
  EXPECT_EQ(texts(*one), (V{"x3"}));
  EXPECT_EQ(one->hits[0].before, (V{"y"}));

  // A limit of 0 keeps nothing yet still answers whether anything matched: `dropped` is true here
  // and false for the pattern below that matches no line.
  auto none = newest_matches(f.reader(), 0, f.head, *re("x"), 0, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_TRUE(none->dropped);

  auto nomatch = newest_matches(f.reader(), 0, f.head, *re("zzz"), 0, 1);
  ASSERT_TRUE(nomatch);
  EXPECT_FALSE(nomatch->dropped);

  auto bare = newest_matches(f.reader(), 0, f.head, *re("x[12]"), 5, 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(texts(*bare), (V{"x1", "x2"}));
  for (auto& h : bare->hits) {
    EXPECT_TRUE(h.before.empty());
    EXPECT_TRUE(h.after.empty());
  }
  // A range that starts inside a line sees the rest of it.
  auto mid = newest_matches(f.reader(), 1, f.head, *re("^[0-9]$"), 5, 0);
  ASSERT_TRUE(mid);
  EXPECT_EQ(texts(*mid), (V{"1"}));
}

TEST(NewestMatches, LongLinesAreCutOnACharacterBoundary) {
  // The match lies past the cut: the whole line is searched, the kept text is cut.
  std::string long_line = std::string(16383, 'a') + "\xC3\xA9" + std::string(100, 'b') + "needle";
  Fixture f("before\n" + long_line + "\nafter\n");
  auto m = newest_matches(f.reader(), 0, f.head, *re("needle"), 5, 1);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->hits.size(), 1u);
  EXPECT_EQ(m->hits[0].text, std::string(16383, 'a') + "…");
  EXPECT_EQ(m->hits[0].after, (V{"after"}));
  // A long line is cut the same way when it is only context for another hit.
  auto ctx = newest_matches(f.reader(), 0, f.head, *re("after"), 5, 1);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->hits.size(), 1u);
  EXPECT_EQ(ctx->hits[0].before, (V{std::string(16383, 'a') + "…"}));
  // A text of exactly the limit is untouched; one byte more is cut to the limit and gets the three
  // bytes of "…".
  EXPECT_EQ(cut_hit_text(std::string(HIT_TEXT_MAX, 'x')).size(), HIT_TEXT_MAX);
  EXPECT_EQ(cut_hit_text(std::string(HIT_TEXT_MAX + 1, 'x')).size(), HIT_TEXT_MAX + 3);
}

TEST(NewestMatches, UnicodeClassesInPatterns) {
  // RE2 by itself takes \s and \d as ASCII only, so these matches depend on what compile_regex
  // does with the pattern. The literal is split after "\xA0" because the digits would extend the
  // hex escape.
  Fixture f("temp\xC2\xA0" "42\nvalue \xD9\xA3\n");  // a no-break space; an Arabic-Indic digit
  auto m = newest_matches(f.reader(), 0, f.head, *re("temp\\s\\d+"), 5, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hits.size(), 1u);
  auto d = newest_matches(f.reader(), 0, f.head, *re("value \\d$"), 5, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hits.size(), 1u);
}

TEST(SearchLog, ClampsLimitContextAndRange) {
  std::string text;
  // 150 matching lines are more than the cap of 100, so `dropped` is true in each case. The 20
  // lines after them leave the newest hit enough lines for a full context of 10.
  for (int i = 0; i < 150; ++i) text += "hit " + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i) text += "tail " + std::to_string(i) + "\n";
  Fixture f(text);
  struct Case {
    uint64_t limit, context;
    size_t hits, before, after;
  } cases[] = {
      {0, 0, 1, 0, 0},       // raised to 1
      {1000, 50, 100, 10, 10},  // capped at 100 and 10
      {7, 3, 7, 3, 3},
  };
  for (auto& c : cases) {
    auto m = search_log(f.reader(), 0, *re("^hit"), c.limit, c.context);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->hits.size(), c.hits) << c.limit;
    EXPECT_TRUE(m->dropped);
    EXPECT_EQ(m->hits.back().text, "hit 149");
    EXPECT_EQ(m->hits.back().before.size(), c.before);
    EXPECT_EQ(m->hits.back().after.size(), c.after);
  }
}

TEST(NewestMatches, ViewDecidesTheMatchAndKeepsTheLineText) {
  // A view that hides digits: a pattern finds lines by what the view shows, never by what
  // it hides, and the kept texts are the lines' own.
  Fixture f("pin 1234\nok\npin ####\nlast 9");
  // The view replaces each digit by "#" in a copy, so the recorded line is unchanged.
  LineView hide = [](std::string_view line) {
    std::string out(line);
    for (char& c : out)
      if (c >= '0' && c <= '9') c = '#';
    return out;
  };
  struct Case {
    const char* pattern;
    V hits;
  } cases[] = {
      {"pin 1", {}},                          // only the hidden text would match
      {"pin #", {"pin 1234", "pin ####"}},    // the view matches: the own text is kept
      {"^ok$", {"ok"}},
      {"last #$", {"last 9"}},                // the unfinished last line too
  };
  for (const auto& c : cases) {
    auto m = search_log(f.reader(), 0, *re(c.pattern), 10, 1, hide);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(texts(*m), c.hits) << c.pattern;
  }
  auto m = search_log(f.reader(), 0, *re("pin #"), 10, 1, hide);
  ASSERT_TRUE(m);
  // The view does not match against context lines, and they come from the recording as hits do.
  EXPECT_EQ(m->hits[1].before, (V{"ok"}));
  // Without a view the same search sees the recorded text.
  auto plain = search_log(f.reader(), 0, *re("pin 1"), 10, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(texts(*plain), (V{"pin 1234"}));
}

TEST(SearchLog, LooksBackAtMost256MiB) {
  TempDir t;
  // Two segments far apart: only the newest 256 MiB are searched.
  zarv_store_test::spit(t / zarv_store::segment_raw_name(0), "old match\n");
  // 300 MiB. Looking back 256 MiB from the end reaches to about 44 MiB, well past the old segment,
  // although the request starts at 0. The space between the two files is a hole.
  const uint64_t far = 300ull << 20;
  zarv_store_test::spit(t / zarv_store::segment_raw_name(far), "new match\n");
  LogReader r(t.path());
  auto m = search_log(r, 0, *re("match"), 10, 0);
  ASSERT_TRUE(m);
  ASSERT_EQ(texts(*m), (V{"new match"}));
  EXPECT_EQ(m->hits[0].cursor, far);
  // Only raw files were written, and without an index the hit has no time.
  EXPECT_EQ(m->hits[0].time, std::nullopt);
  // A recording without a folder is an empty result, not an error.
  auto empty = search_log(LogReader(t / "none"), 0, *re("x"), 10, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hits.empty());
}

namespace {

// The search as plainly stated, line by line over each_line: the fast search must agree.
Matches plain_search(const LogReader& reader, uint64_t start, uint64_t end, const re2::RE2& pattern, uint64_t limit,
                     uint64_t context) {
  std::deque<Hit> hits;
  std::deque<std::string> preceding;
  bool dropped = false;
  auto st = each_line(reader, start, end, [&](Line& line) {
    bool matched = re2::RE2::PartialMatch(line.text, pattern);
    std::string text = cut_hit_text(line.text);
    // Hits fill up oldest first, so the walk back can stop at the first one with nothing awaiting.
    // The current line is added as a hit only afterwards and so does not follow itself.
    for (auto it = hits.rbegin(); it != hits.rend() && it->awaiting > 0; ++it) {
      it->after.push_back(text);
      --it->awaiting;
    }
    if (matched) {
      // `preceding` does not hold the current line yet, so it is exactly the context before the
      // hit. `context` sets how many lines the hit still awaits.
      hits.push_back(Hit{line.cursor, line.time, text, {preceding.begin(), preceding.end()}, {}, context});
      if (hits.size() > limit) {
        hits.pop_front();
        dropped = true;
      }
    }
    if (context > 0) {
      preceding.push_back(text);
      if (preceding.size() > context) preceding.pop_front();
    }
  });
  EXPECT_TRUE(st);
  return Matches{{hits.begin(), hits.end()}, dropped};
}

// Joins random pieces until at least `n` bytes are there; the last piece is not cut, so the result
// may be longer.
std::string random_console(std::mt19937& rng, size_t n) {
  static const std::vector<std::string> parts = {
      "plain text ", "err", "ERROR: disk", "\n", "\n", "\n", "\r\n", "\x1b[31m", "\x1b[0m", "\x1b]0;title\x07",
      "\x1b]0;unterminated ", "\x07", "\x1b[", "2K", "D", "\b", "\r", "\xC3\xA9", "\xE2\x80\xA6", "\xff",
      "\xC3", "\t", "x", "0x00", "link up", "\x1b", "\\", "\x7f", "#", "$ ", "root@h:~# ",
  };
  std::string out;
  while (out.size() < n) {
    // About one draw in 200 adds 40,000 to 99,999 "e", far beyond the length at which hit texts
    // are cut. Half of them end in "err", so a match can lie behind the cut.
    if (rng() % 200 == 0) out += std::string(40000 + rng() % 60000, 'e') + (rng() % 2 ? "err" : "");
    else out += parts[rng() % parts.size()];
  }
  return out;
}

}  // namespace

TEST(NewestMatches, AgreesWithTheLineByLineWalk) {
  // "\\Aerr" and "(?-m:^err)" are anchored to the start of the text. Since each line is a text of
  // its own, they must match at each line start and not only at the start of the bytes searched.
  const char* patterns[] = {"err", "^err", "err$", "^$", "(?i)error", "e\\s*r", "x*", "\\d+x", "[^a]e",
                            "\\Aerr", "(?-m:^err)", "…", "t.*r", "\\bdisk\\b", "^(root@h:~# |\\$ )$"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    TempDir t;
    // Segments of 100,000 bytes spread the recording over several files, and the total of 1 GiB is
    // far above its size, so no old part is pruned.
    auto log = PortLog::open_with(t.path(), 100000, 1ull << 30);
    ASSERT_TRUE(log);
    std::string data = random_console(rng, 300000 + rng() % 400000);
    for (size_t i = 0; i < data.size();) {
      // The last chunk may be asked for more than is left; substr shortens it, so the end is taken
      // from the log's cursor and not from `i`.
      size_t n = 1 + rng() % 9000;
      ASSERT_TRUE(log->append(data.substr(i, n), static_cast<int64_t>(i)));
      i += n;
    }
    LogReader r(t.path());
    uint64_t head = log->cursor();
    for (const char* p : patterns) {
      auto re = zarv_base::compile_regex(p);
      ASSERT_TRUE(re) << p;
      // Both ends move by up to 999 bytes, so the range often starts or stops inside a line. The
      // recording has at least 300,000 bytes, which keeps `from` below `to`.
      uint64_t from = rng() % 1000;
      uint64_t to = head - rng() % 1000;
      uint64_t limit = rng() % 6, context = rng() % 4;
      auto fast = newest_matches(r, from, to, **re, limit, context);
      ASSERT_TRUE(fast);
      Matches plain = plain_search(r, from, to, **re, limit, context);
      EXPECT_EQ(fast->dropped, plain.dropped) << "seed " << seed << " pattern " << p;
      // Compares whole hits, so cursor, time, text and both context lists must agree and not just
      // the number of matches.
      ASSERT_EQ(fast->hits, plain.hits) << "seed " << seed << " pattern " << p << " limit " << limit << " context "
                                        << context;
    }
  }
}
