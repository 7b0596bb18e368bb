/*
 * Checks how lines are trimmed to a byte budget and printed. keep_first, keep_newest and keep_ends
 * choose which lines stay, and fit_line shortens a single line that is too long by itself. What
 * the trimming left out is returned as a cursor or an Omission, which render turns into a marker
 * line between the kept ones. A line costs its text plus one byte for the newline.
 */
#include "text/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "print.h"
#include "store/port_log.h"
#include "temp_dir.h"

using namespace zarv_text;
using zarv_store::LogReader;
using zarv_store::PortLog;
using zarv_store_test::TempDir;

namespace {

// Lines of the given text lengths, at cursors 100, 200, ...
std::vector<Line> lines_of(std::vector<size_t> lengths) {
  std::vector<Line> out;
  // Line i repeats the letter 'a' + i, so a shortened text still shows which line it came from.
  for (size_t i = 0; i < lengths.size(); ++i)
    out.push_back(Line{100 * (i + 1), std::nullopt, std::string(lengths[i], static_cast<char>('a' + i)), true});
  return out;
}

std::vector<uint64_t> cursors(const std::vector<Line>& lines) {
  std::vector<uint64_t> out;
  for (auto& l : lines) out.push_back(l.cursor);
  return out;
}

}  // namespace

TEST(Trim, KeepFirst) {
  // Each line costs 4 + 1 bytes, so two fill the budget of 10 exactly. The third is left out and
  // its cursor, 300, is where reading goes on.
  auto [kept, next] = keep_first(lines_of({4, 4, 4}), 10);
  EXPECT_EQ(cursors(kept), (std::vector<uint64_t>{100, 200}));
  EXPECT_EQ(next, 300u);
  auto [all, none] = keep_first(lines_of({4, 4}), 10);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(none, std::nullopt);
  // A single line too long for the budget is shortened, without a mark when room < 3.
  auto [one, n1] = keep_first(lines_of({10}), 3);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "aa");
  EXPECT_EQ(n1, std::nullopt);
  // Of 8 bytes one is for the newline and three for "…", which leaves four letters. Unlike in the
  // case above, a line follows, so its cursor is returned.
  auto [first, n2] = keep_first(lines_of({20, 5}), 8);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "aaaa…");
  EXPECT_EQ(n2, 200u);
  EXPECT_TRUE(keep_first({}, 10).first.empty());
}

TEST(Trim, KeepNewest) {
  // Two lines of 5 + 1 bytes fill 12. The Omission gives the number of lines left out, the first
  // one's cursor and the cursor where the kept text begins.
  auto [kept, omitted] = keep_newest(lines_of({5, 5, 5}), 12);
  EXPECT_EQ(cursors(kept), (std::vector<uint64_t>{200, 300}));
  EXPECT_EQ(omitted, (Omission{1, 100, 200}));
  auto [all, none] = keep_newest(lines_of({5, 5}), 12);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(none, std::nullopt);
  auto [last, o] = keep_newest(lines_of({5, 20}), 8);
  ASSERT_EQ(last.size(), 1u);
  // The newest line is cut at its front, so its end survives.
  EXPECT_EQ(last[0].text, "…" + std::string(4, 'b'));
  EXPECT_EQ(o, (Omission{1, 100, 200}));
  EXPECT_TRUE(keep_newest({}, 3).first.empty());
}

TEST(Trim, KeepEnds) {
  // Ten lines of 10 bytes against a budget of 40: one stays from the start and three from the end.
  // They use up the budget by themselves, so the marker comes on top of it.
  auto [kept, omitted] = keep_ends(lines_of(std::vector<size_t>(10, 9)), 40);
  EXPECT_EQ(cursors(kept), (std::vector<uint64_t>{100, 800, 900, 1000}));
  EXPECT_EQ(omitted, (Omission{6, 200, 800}));
  // The 1 is the index of the kept line before which the marker is printed.
  EXPECT_EQ(render(kept, false, 1, omitted),
            "aaaaaaaaa\n[… 6 lines omitted: cursors c:200–c:800 …]\nhhhhhhhhh\niiiiiiiii\njjjjjjjjj\n");
  // Within the budget: unchanged.
  auto [all, none] = keep_ends(lines_of({3, 3}), 8);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(none, std::nullopt);
  // The newest line alone does not fit: as keep_newest.
  auto [newest, o2] = keep_ends(lines_of({1, 1, 100}), 40);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].cursor, 300u);
  EXPECT_EQ(o2, (Omission{2, 100, 300}));
  EXPECT_TRUE(keep_ends({}, 3).first.empty());
}

// With budget 1 only the newline fits: the text is empty and the line stays complete. With budget
// 0 not even that fits, so `complete` becomes false and no newline is printed.
TEST(Trim, FitLine) {
  struct Case {
    std::string text;
    uint64_t budget;
    bool tail;
    std::string want;
    bool complete;
  } cases[] = {
      {"abcdefghijklmnopqrst", 8, false, "abcd…", true},
      {"abcdefghijklmnopqrst", 8, true, "…qrst", true},
      {"abc", 4, false, "abc", true},
      {"abc", 0, false, "", false},
      {"abc", 1, false, "", true},
      {"abc", 3, false, "ab", true},
      // A two-byte character across the cut moves it back (head) or forward (tail).
      {"abcd\xC3\xA9xyzw", 9, false, "abcd…", true},
      {"abcd\xC3\xA9xyzw", 10, false, "abcd\xC3\xA9…", true},
      {"zabc\xC3\xA9wxyz", 9, true, "…wxyz", true},
      {"zabc\xC3\xA9wxyz", 10, true, "…\xC3\xA9wxyz", true},
  };
  for (auto& c : cases) {
    Line l{1, std::nullopt, c.text, true};
    fit_line(l, c.budget, c.tail);
    EXPECT_EQ(l.text, c.want) << c.text << " budget " << c.budget << " tail " << c.tail;
    EXPECT_EQ(l.complete, c.complete) << c.text << " budget " << c.budget;
  }
}

TEST(Render, TimesMarkersAndNewlines) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Times are nanoseconds since the epoch, shown in the UTC set above. 3'723'004'999'999 is 1 h 2
  // min 3.004999999 s, and its milliseconds are cut to 004, not rounded to 005.
  std::vector<Line> lines = {
      {0, 1'500'000'000, "first", true},
      {6, std::nullopt, "second", true},
      {13, 3'723'004'999'999, "prompt$ ", false},
  };
  EXPECT_EQ(render(lines, true, 9, std::nullopt),
            "[00:00:01.500] first\n[--:--:--.---] second\n[01:02:03.004] prompt$ ");
  EXPECT_EQ(render(lines, false, 1, Omission{3, 6, 13}),
            "first\n[… 3 lines omitted: cursors c:6–c:13 …]\nsecond\nprompt$ ");
  EXPECT_EQ(render(lines, false, 3, Omission{3, 6, 13}), "first\nsecond\nprompt$ ");  // index past the end
  // Without lines there is no output, even though the marker's index is 0.
  EXPECT_EQ(render({}, true, 0, Omission{1, 2, 3}), "");
  std::vector<Line> done = {{0, std::nullopt, "x", true}};
  EXPECT_EQ(render(done, false, 0, std::nullopt), "x\n");
  // Before the epoch, milliseconds stay non-negative.
  EXPECT_EQ(timestamp_prefix(-1'000'000), "[23:59:59.999] ");
}
