#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/read.h"
#include "daemon/reads/regex.h"
#include "daemon/reads/search.h"
#include "daemon/reads/timeline.h"
#include "daemon/reads/wait.h"
#include "text/render.h"

using namespace zarv_daemon::agent;
using zarv_text::Line;
using V = std::vector<std::string>;

namespace {

// Lines laid out one after another from `at`; the last one unfinished when `open_end`.
std::vector<Line> laid(std::vector<std::string> texts, uint64_t at = 0, bool open_end = false) {
  std::vector<Line> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    bool complete = !(open_end && i + 1 == texts.size());
    out.push_back(Line{at, std::nullopt, texts[i], complete});
    at += texts[i].size() + (complete ? 1 : 0);
  }
  return out;
}

V texts_of(const std::vector<Line>& lines) {
  V out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

zarv_base::Regex re(const char* p) {
  auto r = regex(p);
  EXPECT_TRUE(r) << p;
  return *r;
}

}  // namespace

TEST(Limits, BudgetsAndTimesAreClamped) {
  EXPECT_EQ(text_budget(10), 256u);
  EXPECT_EQ(text_budget(1000), 1000u);
  EXPECT_EQ(text_budget(10000000), 131072u);
  EXPECT_EQ(read_scan(256), 65536u);
  EXPECT_EQ(read_scan(131072), 524288u);
  EXPECT_EQ(wait_limit(600000).count(), 90000);
  EXPECT_EQ(wait_limit(1500).count(), 1500);
  EXPECT_EQ(window_start(0, 100, 2097152), 0u);
  EXPECT_EQ(window_start(10, 3u << 20, 2u << 20), 1u << 20);
  EXPECT_EQ(window_start(5u << 20, 6u << 20, 2u << 20), 5u << 20);
}

TEST(Pattern, SizeAndCompileErrors) {
  EXPECT_TRUE(regex(std::string(8192, 'a')));
  EXPECT_EQ(regex(std::string(8193, 'a')).error(), "pattern exceeds 8192 bytes");
  auto bad = regex("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad pattern: ")) << bad.error();
  // The memory bound refuses a pattern whose program would outgrow it.
  auto huge = regex("(\\w{50}){50}");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("bad pattern: ")) << huge.error();
  // Classes mean Unicode.
  EXPECT_TRUE(zarv_base::regex_search(*re("^\\d+$"), "١٢٣"));
}

TEST(ReadPage, PagesFollowEachOtherWithoutGapOrOverlap) {
  struct Case {
    const char* what;
    std::vector<Line> lines;
    uint64_t to;
    bool cut;
    uint64_t budget;
    V kept;
    uint64_t next;
  } cases[] = {
      {"all fit", laid({"aa", "bb"}), 6, false, 256, {"aa", "bb"}, 6},
      {"unfinished line at the head stays", laid({"aa", "prompt> "}, 0, true), 11, false, 256, {"aa", "prompt> "}, 11},
      {"unfinished line cut by the window goes", laid({"aa", "bb", "cc"}, 0, true), 8, true, 256, {"aa", "bb"}, 6},
      {"a lone line cut by the window stays", laid({"cccc"}, 0, true), 4, true, 256, {"cccc"}, 4},
      {"budget ends the page at a line", laid({std::string(200, 'x'), std::string(100, 'y'), "z"}), 304, false, 256,
       {std::string(200, 'x')}, 201},
  };
  for (auto& c : cases) {
    Page p = read_page(c.lines, c.to, c.cut, c.budget);
    EXPECT_EQ(texts_of(p.lines), c.kept) << c.what;
    EXPECT_EQ(p.next, c.next) << c.what;
  }
}

TEST(FitHits, NewestFirstWithinTheBudget) {
  auto hit = [](uint64_t cursor, std::string line, V before, V after) {
    zarv_text::Hit h;
    h.cursor = cursor;
    h.text = std::move(line);
    h.before = std::move(before);
    h.after = std::move(after);
    return h;
  };
  // Budget 20: the newest hit (5) with its nearest preceding line (4) but not the one before
  // that (14), its following lines (3 + 3); then the older hit's line (4) and, its preceding
  // line not fitting, its following one (1).
  std::vector<zarv_text::Hit> hits = {hit(0, "old!", {"ctx1"}, {"a"}),
                                      hit(10, "new!!", {"far away, long", "near"}, {"f1 ", "f2 "})};
  auto [kept, truncated] = fit_hits(hits, 20);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(kept[1].line, "new!!");
  EXPECT_EQ(kept[1].before, (V{"near"}));
  EXPECT_EQ(kept[1].after, (V{"f1 ", "f2 "}));
  EXPECT_EQ(kept[0].line, "old!");
  EXPECT_EQ(kept[0].before, V{});
  EXPECT_EQ(kept[0].after, (V{"a"}));

  // A hit whose line does not fit drops it and every older one.
  auto [only, cut] = fit_hits(hits, 8);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].cursor, 10u);
  EXPECT_TRUE(cut);

  auto [all, whole] = fit_hits(hits, 1000);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(whole);
  EXPECT_EQ(all[1].before, (V{"far away, long", "near"}));
  // Times: the local time of day and ms since the epoch; none without a time.
  EXPECT_FALSE(all[0].time);
  EXPECT_FALSE(all[0].time_ms);
  hits[0].time = 1'700'000'000'123'456'789;
  auto [timed, _] = fit_hits(hits, 1000);
  EXPECT_EQ(timed[0].time_ms, 1'700'000'000'123u);
  EXPECT_EQ(timed[0].time, clock_text(1'700'000'000'123'456'789));
  EXPECT_EQ(timed[0].time->size(), 12u);
  EXPECT_EQ(timed[0].time->substr(8), ".123");
}

TEST(WaitHistory, AnUnfinishedLineStandsOnceInItsLatestForm) {
  auto pattern = re("^login: $");
  WaitHistory h(0);
  // First pass: a whole line and the start of another.
  EXPECT_FALSE(h.pass(laid({"boot ok", "log"}, 0, true), 11, *pattern, {}));
  EXPECT_EQ(h.pos(), 8u);  // the unfinished line is read again next time
  // Second pass, from there: the line is finished and one more is under way.
  EXPECT_FALSE(h.pass(laid({"login ready", "lo"}, 8, true), 22, *pattern, {}));
  EXPECT_EQ(texts_of(h.lines()), (V{"boot ok", "login ready", "lo"}));
  EXPECT_EQ(h.pos(), 20u);
  auto m = h.pass(laid({"login: "}, 20, true), 27, *pattern, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->line, "login: ");
  EXPECT_EQ(m->at, 20u);
  EXPECT_EQ(m->next, 27u);
  EXPECT_EQ(h.render(256).first, "boot ok\nlogin ready\nlogin: ");
}

TEST(WaitHistory, MatchEndsTheHistoryAndNextIsTheFollowingLine) {
  WaitHistory h(100);
  auto m = h.pass(laid({"a", "ERR x", "b"}, 100), 110, *re("ERR"), {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->next, 102u + 6u);
  EXPECT_EQ(texts_of(h.lines()), (V{"a", "ERR x"}));
  // Nothing matched: the position is the head.
  WaitHistory quiet(0);
  EXPECT_FALSE(quiet.pass(laid({"a", "b"}), 4, *re("ERR"), {}));
  EXPECT_EQ(quiet.pos(), 4u);
}

TEST(WaitHistory, MatchesTheViewNotTheRecordedText) {
  auto hide = masked_view({re("secret\\w+")});
  WaitHistory h(0);
  EXPECT_FALSE(h.pass(laid({"pw secretABC"}), 13, *re("secretA"), hide));
  auto m = h.pass(laid({"pw secretABC"}, 13), 26, *re("pw \\[redacted\\]"), hide);
  ASSERT_TRUE(m);
  // The reply's line is the recorded one; the session masks it on the way out.
  EXPECT_EQ(m->line, "pw secretABC");
}

TEST(WaitHistory, CutBackToHalfAMebibyteWhenItPassesOne) {
  WaitHistory h(0);
  const std::string line(1023, 'x');  // 1 KiB with its newline
  uint64_t at = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> texts(600, line);
    auto lines = laid(texts, at);
    at += 600 * 1024;
    EXPECT_FALSE(h.pass(std::move(lines), at, *re("never"), {}));
  }
  // 1,200 KiB passed 1 MiB: the newest 512 lines are kept.
  EXPECT_EQ(h.lines().size(), 512u);
  EXPECT_EQ(h.lines().back().cursor, at - 1024);
  auto [text, omitted] = h.render(256);
  ASSERT_TRUE(omitted);
}

TEST(WaitHistory, RenderKeepsBothEndsAndMarksTheGap) {
  WaitHistory h(0);
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("line " + std::to_string(i));
  EXPECT_FALSE(h.pass(laid(texts), 10000, *re("never"), {}));
  auto [text, omitted] = h.render(256);
  ASSERT_TRUE(omitted);
  EXPECT_TRUE(text.starts_with("line 0\n")) << text;
  EXPECT_TRUE(text.ends_with("line 99\n")) << text;
  EXPECT_NE(text.find(zarv_text::omission_marker(*omitted)), std::string::npos) << text;
  EXPECT_LE(text.size(), 256u + zarv_text::omission_marker(*omitted).size());
}

TEST(Timeline, MergedByTimeStableAndPadded) {
  auto at = [](const char* text, std::optional<int64_t> t) { return Line{0, t, text, true}; };
  // Equal times keep the port order (names sorted by the caller), then log order.
  std::vector<PortLines> ports = {
      {"a", {at("a1", 2'000'000), at("a2", 3'000'000)}},
      {"bé", {at("b1", 1'000'000), at("b2", 2'000'000), at("b3", std::nullopt)}},
  };
  Merged m = merge_timeline(ports, 4096);
  auto t = [](int64_t ns) { return clock_text(ns); };
  EXPECT_EQ(m.text, t(0) + " bé │ b3\n" + t(1'000'000) + " bé │ b1\n" + t(2'000'000) + " a  │ a1\n" + t(2'000'000) +
                        " bé │ b2\n" + t(3'000'000) + " a  │ a2\n");
  EXPECT_EQ(m.lines, 5u);
  EXPECT_EQ(m.omitted, 0u);

  Merged small = merge_timeline(ports, 40);
  EXPECT_EQ(small.lines, 1u);
  EXPECT_EQ(small.omitted, 4u);
  EXPECT_EQ(small.text, "[… 4 earlier lines omitted …]\n" + t(3'000'000) + " a  │ a2\n");

  Merged none = merge_timeline({}, 4096);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.lines, 0u);
}
