/*
 * Checks how raw terminal output turns into plain text lines, first from strings in memory and
 * then from logs on disk. The first groups feed LineShaper and Stripper directly; later ones put a
 * log in a temporary directory and read it back through LogReader with lines and each_line. Both
 * classes carry state between calls, so the order of calls matters. Expected cursors are offsets
 * in the raw stream, where newlines and escape sequences count although they never reach the text.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "store/port_log.h"
#include "temp_dir.h"
#include "print.h"
#include "text/line.h"
#include "text/stripper.h"

using namespace zarv_text;
using zarv_store::IndexRecord;
using zarv_store::LogReader;
using zarv_store::PortLog;
using zarv_store_test::TempDir;

namespace {

// Runs all chunks through one shaper. push emits the lines that a newline has ended, and finish
// adds an unfinished rest with complete set to false. With the default empty index no line gets a
// time.
std::vector<Line> shape(const std::vector<std::string>& chunks, uint64_t start = 0,
                        std::vector<IndexRecord> index = {}) {
  LineShaper s(start);
  std::vector<Line> out;
  for (auto& c : chunks) s.push(c, index, out);
  s.finish(index, out);
  return out;
}

std::string one_line(const std::string& input) {
  auto out = shape({input});
  EXPECT_EQ(out.size(), 1u) << input;
  return out.empty() ? "" : out[0].text;
}

}  // namespace

TEST(ShapeLine, CursorMovementAndErasing) {
  // A printed character replaces what is under the cursor: abc, two columns left, then X gives
  // aXc. Backspace removes the character before the cursor instead, so abc with two backspaces and
  // X gives aX. Moves stop at either end of the line. A count too big for 64 bits makes its
  // sequence do nothing, while 18446744073709551615 still fits and moves to the first column.
  struct Case {
    // Some literals are split because a C++ hex escape takes every hex digit after it: unsplit, 7b
    // would become part of the \x1b before it.
    const char* input;
    const char* text;
  } cases[] = {
      {"abc\r\n", "abc"},
      {"abc\rxy\n", "xyc"},
      {"abc\b\bX\n", "aX"},
      {"ab\b\n", "a"},
      {"a\b\b\b\n", ""},
      {"abc\r\bZ\n", "Zbc"},
      {"abc\x1b[2DX\n", "aXc"},
      {"abcdef\r\x1b[3C\x1b[K\n", "abc"},
      {"hello\x1b[2Kbye\n", "bye"},
      {"abcdef\x1b[3G\x1b[2P\n", "abef"},
      {"abcdef\x1b[1K\n", "abcdef"},            // erase-to-start is not modelled
      {"abc\x1b[0GZ\n", "Zbc"},                 // column 0 counts as the first
      {"abc\x1b[99GZ\n", "abcZ"},               // past the end: at the end
      {"abc\x1b[99DZ\n", "Zbc"},
      {"ab\x1b[99C\x1b[DZ\n", "aZ"},
      {"abc\r\x1b[PX\n", "Xc"},                 // P deletes one by default
      {"abc\x1b[9P\n", "abc"},                  // at the end: nothing to delete
      {"\x1b[1;31mred\x1b[0m\n", "red"},
      {"\x1b]0;title\x07x\n", "x"},
      {"\x1b]0;title\x1b\\x\n", "x"},
      {"\x1b]0;a\x1bxb\x07y\n", "y"},           // ESC not followed by \ stays in the string
      {"ab\x1b[1;2Dc\n", "abc"},                // parameters with ';' make it ignored
      {"ab\x1b[?25lc\n", "abc"},
      {"abc\x1b[" "1234567890123456789012345678901234567890" "DX\n", "abcX"},  // 40 digits
      {"abc\x1b[" "99999999999999999999" "DX\n", "abcX"},                     // overflows 64 bits
      {"abc\x1b[" "18446744073709551615" "DX\n", "Xbc"},                      // fits: far left
      {"a\x1b" "7b\n", "ab"},                   // other escapes dropped
      {"tab\there\n", "tab\there"},
      {"bell\x07 del\x7f nul\x01\n", "bell del nul"},
      {"bad \xff\xfe utf8\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
      {"h\xc3\xa9llo\n", "h\xc3\xa9llo"},
  };
  for (auto& c : cases) EXPECT_EQ(one_line(c.input), c.text) << zarv_base::debug_quote(c.input);
}

TEST(Stripper, StateCarriesBetweenCalls) {
  Stripper s;
  EXPECT_EQ(s.shape_line("a\x1b["), "a");
  EXPECT_EQ(s.state(), Stripper::State::Csi);
  // The sequence is finished on the next line but cannot act: its parameters are gone.
  EXPECT_EQ(s.shape_line("2Kxy"), "xy");
  EXPECT_EQ(s.state(), Stripper::State::Normal);
  EXPECT_EQ(s.shape_line("\x1b]title"), "");
  EXPECT_EQ(s.state(), Stripper::State::Osc);
  EXPECT_EQ(s.shape_line("more\x1b"), "");
  // An ESC inside an OSC string may be the first half of its terminator. The state remembers it,
  // so the backslash in the next call ends the string unprinted.
  EXPECT_EQ(s.state(), Stripper::State::OscEscape);
  EXPECT_EQ(s.shape_line("\\ok"), "ok");
}

TEST(Stripper, FilterKeepsLineControls) {
  Stripper s;
  // filter keeps CR, LF, backspace and tab without acting on them, so the backspace removes
  // nothing here. The ESC at the end gives no output but leaves the state that the next call
  // continues from.
  EXPECT_EQ(s.filter("a\x1b[31mb\x1b]0;t\x07" "c\r\n\b\t\x01\x7f" "d\x1b"), "abc\r\n\b\td");
  EXPECT_EQ(s.state(), Stripper::State::Escape);
  EXPECT_EQ(s.filter("[1;2Hx"), "x");
  EXPECT_EQ(s.filter("\x1b]2;t\x1b\\y\xff"), "y\xff");
}

TEST(LineShaper, ChunksJoinIntoLines) {
  LineShaper s(100);
  std::vector<Line> out;
  s.push("abc", {}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.partial_text(), "abc");
  s.push("def\nxy", {}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Line{100, std::nullopt, "abcdef", true}));
  // The first line took 7 bytes with its newline, so the pending one starts at 100 + 7.
  EXPECT_EQ(s.start(), 107u);
  EXPECT_EQ(s.next(), 109u);
  s.push("\n", {}, out);
  EXPECT_EQ(s.partial_text(), std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], (Line{107, std::nullopt, "xy", true}));
  // finish leaves the shaper unchanged.
  s.push("tail", {}, out);
  // The tail stays pending after finish, so a second call emits it again with the same cursor,
  // 110.
  s.finish({}, out);
  s.finish({}, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], (Line{110, std::nullopt, "tail", false}));
  EXPECT_EQ(out[3], out[2]);
  s.push("", {}, out);
  EXPECT_EQ(s.next(), 114u);
}

TEST(LineShaper, TimesComeFromTheLastRecordAtOrBefore) {
  // Each record is a cursor and a time. The input starts at 2 and its whole lines take 5, 5 and 10
  // bytes, so lines begin at 2, 7, 12 and 22.
  std::vector<IndexRecord> idx = {{5, 50}, {10, 100}, {20, 200}};
  auto out = shape({"abcd\nefgh\nijklmnopq\nrest"}, 2, idx);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].time, std::nullopt);  // cursor 2: no record at or before
  EXPECT_EQ(out[1].time, 50);            // cursor 7
  EXPECT_EQ(out[2].time, 100);           // cursor 12
  EXPECT_EQ(out[3].time, 200);           // cursor 22
  EXPECT_FALSE(out[3].complete);
}

TEST(LineShaper, RunawayLineKeepsItsNewestBytes) {
  std::string line;
  for (int i = 0; i < 100000; ++i) line.push_back(static_cast<char>('a' + i % 26));
  auto out = shape({line + "\nnext\n"}, 7);
  ASSERT_EQ(out.size(), 2u);
  // The first 65536 of the 100000 bytes are dropped and the last 34464 follow the mark. The cursor
  // still names the place where the whole line began.
  std::string want = std::string(TRUNCATION_MARK) + line.substr(100000 - 34464);
  EXPECT_EQ(out[0].text, want);
  EXPECT_EQ(out[0].cursor, 7u);
  EXPECT_TRUE(out[0].complete);
  EXPECT_EQ(out[1].text, "next");  // the next line is not marked
  EXPECT_EQ(TRUNCATION_MARK, "[\xE2\x80\xA6 line truncated \xE2\x80\xA6] ");

  // Fed in small chunks the same bytes give the same line; pending never exceeds its cap.
  LineShaper s(7);
  std::vector<Line> small;
  for (size_t i = 0; i < line.size(); i += 1000) {
    s.push(std::string_view(line).substr(i, 1000), {}, small);
    EXPECT_LE(s.pending_size(), SHAPER_PENDING_MAX);
  }
  EXPECT_TRUE(s.cut());
  EXPECT_TRUE(s.partial_text()->starts_with(TRUNCATION_MARK));
  s.push("\n", {}, small);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(small[0].text.starts_with(TRUNCATION_MARK));
  EXPECT_TRUE(small[0].text.ends_with(line.substr(100000 - 100)));
}

TEST(LineShaper, EscapeOpenedInTheDroppedPartStillSwallows) {
  // An OSC string starts early in a long line and never ends before the kept part.
  std::string line = "start\x1b]0;" + std::string(70000, 't') + "\x07visible";
  // The cut drops the start of the OSC string, but the state it opened must survive. Otherwise the
  // kept t bytes would come out as text.
  auto out = shape({line + "\n"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, std::string(TRUNCATION_MARK) + "visible");
}

TEST(Lines, RangeOfARecording) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 16, 1u << 20);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("first line\nsec", 1000));
  ASSERT_TRUE(log->append("ond\x1b[1m line\nthird", 2000));
  LogReader r(t.path());
  uint64_t head = log->cursor();
  auto all = lines(r, 0, head);
  ASSERT_TRUE(all);
  std::vector<Line> want = {
      {0, 1000, "first line", true},
      {11, 1000, "second line", true},
      {27, 2000, "third", false},
  };
  EXPECT_EQ(*all, want);
  // A range that begins inside a line starts with the rest of it.
  auto mid = lines(r, 14, 30);
  ASSERT_TRUE(mid);
  ASSERT_EQ(mid->size(), 2u);
  // Byte 14 came with the second append but reads 1000, because the time is that of the last index
  // record at or before it, not of its append.
  EXPECT_EQ((*mid)[0], (Line{14, 1000, "ond line", true}));
  EXPECT_EQ((*mid)[1], (Line{27, 2000, "thi", false}));

  std::vector<Line> seen;
  ASSERT_TRUE(each_line(r, 0, head, [&](Line& l) { seen.push_back(l); }));
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(lines(r, 5, 5)->empty());
}

TEST(Lines, LostBytesAndGaps) {
  TempDir t;
  auto put = [&](uint64_t start, const std::string& data, std::vector<IndexRecord> recs) {
    zarv_store_test::spit(t / zarv_store::segment_raw_name(start), data);
    std::string idx;
    for (auto& rec : recs) {
      char b[16];
      zarv_store::encode_record(rec, b);
      idx.append(b, 16);
    }
    zarv_store_test::spit(t / zarv_store::segment_idx_name(start), idx);
  };
  put(5000, "old\npart", {{5000, 1}, {5004, 2}});
  // The first segment ends at 5008, so the bytes from there up to 6000 are absent.
  put(6000, "ial\nnew\n", {{6000, 3}, {6004, 4}});
  LogReader r(t.path());
  std::vector<Line> want = {
      {5000, 1, "old", true},
      {6000, 3, "ial", true},  // the unfinished line restarts at the gap's end
      {6004, 4, "new", true},
  };
  // The range may reach past both ends of the recording. The piece "part" at 5004 is neither
  // joined to "ial" nor returned as an unfinished line.
  EXPECT_EQ(*lines(r, 0, 7000), want);
  std::vector<Line> seen;
  ASSERT_TRUE(each_line(r, 0, 7000, [&](Line& l) { seen.push_back(l); }));
  EXPECT_EQ(seen, want);
  // A range that ends in the gap stops there, without bytes from after it.
  auto before_gap = lines(r, 0, 5500);
  ASSERT_TRUE(before_gap);
  EXPECT_EQ(*before_gap, (std::vector<Line>{{5000, 1, "old", true}, {5004, 2, "part", false}}));
}

TEST(Lines, FirstLineWithoutANearbyRecordHasNoTime) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 1u << 20, 1u << 20);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(std::string(5000, 'x'), 7));  // one record, at 0
  ASSERT_TRUE(log->append("y\n", 8));
  LogReader r(t.path());
  // Both ranges start inside the one long line, whose record is at 0. From 4500 that record is too
  // far back to give a time, from 4000 it is still used, so the limit lies between them.
  auto far = lines(r, 4500, log->cursor());
  ASSERT_TRUE(far);
  ASSERT_EQ(far->size(), 1u);
  EXPECT_EQ((*far)[0].time, std::nullopt);
  auto near = lines(r, 4000, log->cursor());
  ASSERT_TRUE(near);
  EXPECT_EQ((*near)[0].time, 7);
}

TEST(Lines, EachLineStreamsLongRanges) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 300000, 1u << 30);
  ASSERT_TRUE(log);
  std::string all;
  for (int i = 0; i < 100000; ++i) {
    std::string l = "line " + std::to_string(i) + "\n";
    all += l;
    if (all.size() > 60000) {
      ASSERT_TRUE(log->append(all, i));
      all.clear();
    }
  }
  ASSERT_TRUE(log->append(all, 100000));
  LogReader r(t.path());
  int n = 0;
  bool ordered = true;
  ASSERT_TRUE(each_line(r, 0, log->cursor(), [&](Line& l) {
    // The callback only notes a mismatch, so a wrong order gives one failure and not thousands.
    if (l.text != "line " + std::to_string(n)) ordered = false;
    ++n;
  }));
  EXPECT_EQ(n, 100000);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(lines(r, 0, log->cursor())->size(), 100000u);
}

TEST(CleanRun, WholeLinesShownUnchanged) {
  const std::string long16 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string bytes;
    size_t max_line;
    // The expected length of the leading run of acceptable lines, newlines included. max_line
    // counts the newline too: long16 has 32 characters, so its line passes with 33 and fails with
    // 32.
    size_t want;
  } cases[] = {
      {"abc\ndef\n", 100, 8},
      {"abc\ndef", 100, 4},  // an unfinished line is not part of the run
      {"abc", 100, 0},
      {"abc\nd\x1b[0m\n", 100, 4},
      {"tab\there\n", 100, 9},
      {"del\x7f\n", 100, 0},
      {"cr\r\n", 100, 0},
      {"h\xC3\xA9llo\n\xE2\x80\xA6\n", 100, 11},
      {"ok\n\xff\n", 100, 3},
      {"ok\nbad \xC3\n", 100, 3},
      {long16 + "\n" + long16 + "\x01\n", 100, 33},
      {long16 + long16 + "\x1b\n", 100, 0},
      {long16 + "\n", 33, 33},
      {long16 + "\n", 32, 0},  // one byte over the longest line
      {"ab\n" + long16 + long16 + long16 + "\n", 40, 3},
  };
  for (auto& c : cases) EXPECT_EQ(clean_run(c.bytes, c.max_line), c.want) << zarv_base::debug_quote(c.bytes);
}

TEST(LineShaper, PushTextMatchesPush) {
  const std::string input =
      "plain\nmore plain\n\x1b[31mred\x1b[0m\nabc\rxy\n" + std::string(70000, 'z') + "\nafter\npart";
  LineShaper a(50), b(50);
  std::vector<Line> lines;
  LineText text;
  for (size_t i = 0; i < input.size(); i += 997) {
    a.push(std::string_view(input).substr(i, 997), {}, lines);
    b.push_text(std::string_view(input).substr(i, 997), text);
  }
  std::string joined;
  for (auto& l : lines) joined += l.text + "\n";
  EXPECT_EQ(text.text, joined);
  size_t offset = 0;
  for (auto& l : lines) {
    // The joined text has one newline per line, so offset is where this line's text begins. It
    // drifts from the raw cursor once escapes are dropped, and cursor_at has to make up for that.
    EXPECT_EQ(text.cursor_at(offset), l.cursor);
    offset += l.text.size() + 1;
  }
  EXPECT_EQ(a.partial_text(), b.partial_text());
  EXPECT_EQ(a.start(), b.start());
}
