/*
 * Tests how the text of a reset sequence, steps separated by `|`, becomes a list of line, wait and
 * baud steps, and which fixed message a bad one gets. Small builders write the expected steps in
 * nearly the notation of the text, and err() reduces a parse to its message. The tables go through
 * seq::parse, covering accepted spellings, refusals and the limits on bytes, steps and total wait.
 * The last test goes through seq::resolve, which looks for a preset name first and hands other
 * text to the same parser.
 */
#include "config/sequence.h"

#include <gtest/gtest.h>

#include <string>

namespace seq = zarv_daemon::sequence;
using namespace std::chrono_literals;

namespace {

// The line that a step doesn't mention is left as nullopt, not false, so `D0` is a different step
// from `U0,0`, which sets both lines.
seq::Step D(bool on) { return seq::Lines{on, std::nullopt}; }
seq::Step R(bool on) { return seq::Lines{std::nullopt, on}; }
seq::Step U(bool dtr, bool rts) { return seq::Lines{dtr, rts}; }
seq::Step W(std::chrono::nanoseconds d) { return seq::Wait{d}; }
seq::Step B(uint32_t b) { return seq::Baud{b}; }

// Success gives a marker that matches none of the messages, so a text accepted by mistake fails
// the comparison visibly.
std::string err(std::string_view text) {
  auto r = seq::parse(text);
  return r ? std::string("<ok>") : r.error();
}

// The separator goes between pieces and not after the last: repeat("D1", 3) is `D1|D1|D1`. The
// step counts in Limits are therefore exact.
std::string repeat(std::string_view piece, size_t n, std::string_view sep = "|") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += piece;
  }
  return out;
}

TEST(Sequence, ParsesSteps) {
  struct Case {
    std::string text;
    seq::Sequence want;
  };
  // Empty pieces are dropped, so `D0||D1|` has two steps. Waits are rounded to whole nanoseconds:
  // 0.4 ns becomes 0 and 0.6 ns becomes 1. `1e-400` is too small for a double and counts as 0, and
  // `-0` passes although `-1` is refused. `B4294967295` is the largest value a uint32_t holds.
  const Case cases[] = {
      {"D0|W0.1|D1", {D(false), W(100ms), D(true)}},
      {"  D0 |\tW0.1 |  D1  ", {D(false), W(100ms), D(true)}},
      {"D0||D1|", {D(false), D(true)}},
      {"R1|R0", {R(true), R(false)}},
      {"U1,0", {U(true, false)}},
      {"B+9600", {B(9600)}},
      {"B0|B4294967295|B007", {B(0), B(4294967295u), B(7)}},
      {"W10", {W(10s)}},
      {"W-0", {W(0ns)}},
      {"W5.|W.5", {W(5s), W(500ms)}},
      {"W5e-1|W+1E0|W0.05", {W(500ms), W(1s), W(50ms)}},
      {"W5|W5", {W(5s), W(5s)}},
      {"W1e-400", {W(0ns)}},
      {"W0.0000000004|W0.0000000006", {W(0ns), W(1ns)}},
      // 2^-10 s is exactly 976562.5 ns: ties go to the even neighbour.
      {"W0.0009765625", {W(976562ns)}},
      {"D0\u3000|\u00a0D1", {D(false), D(true)}},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) {
    auto got = seq::parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Sequence, RefusesWithFixedTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  // For D, R and U the message quotes the argument, for B and W the whole step. U splits at its
  // first comma, so `U1,0,1` complains about `0,1`. A wait that reads as a number but is out of
  // range, NaN and infinity included, gets the range message; text that isn't a number gets "wait
  // needs seconds".
  const Case cases[] = {
      {"", "empty sequence"},
      {"|", "empty sequence"},
      {" | \t|  ", "empty sequence"},
      {"d0", "`d0`: unknown step (D, R, U, W, B)"},
      {"X1", "`X1`: unknown step (D, R, U, W, B)"},
      {"\u00c41", "`\u00c41`: step must start with an ASCII operation"},
      {"D2", "`2`: use 0 or 1"},
      {"D", "``: use 0 or 1"},
      {"D 1", "` 1`: use 0 or 1"},
      {"R01", "`01`: use 0 or 1"},
      {"U1", "`U1`: use U<dtr>,<rts>"},
      {"U,1", "``: use 0 or 1"},
      {"U1,", "``: use 0 or 1"},
      {"U1,0,1", "`0,1`: use 0 or 1"},
      {"B", "`B`: baud needs a number"},
      {"B+", "`B+`: baud needs a number"},
      {"B-", "`B-`: baud needs a number"},
      {"B-5", "`B-5`: baud needs a number"},
      {"B4294967296", "`B4294967296`: baud needs a number"},
      {"B96 00", "`B96 00`: baud needs a number"},
      {"W", "`W`: wait needs seconds"},
      {"Wx", "`Wx`: wait needs seconds"},
      {"W.", "`W.`: wait needs seconds"},
      {"W1e", "`W1e`: wait needs seconds"},
      {"W0x1", "`W0x1`: wait needs seconds"},
      {"Wnan(1)", "`Wnan(1)`: wait needs seconds"},
      {"W 1", "`W 1`: wait needs seconds"},
      {"W10.5", "`W10.5`: waits are 0\u201310 s"},
      {"W-1", "`W-1`: waits are 0\u201310 s"},
      {"WNaN", "`WNaN`: waits are 0\u201310 s"},
      {"Winf", "`Winf`: waits are 0\u201310 s"},
      {"W-Infinity", "`W-Infinity`: waits are 0\u201310 s"},
      {"W1e400", "`W1e400`: waits are 0\u201310 s"},
      {"W5|W5|W0.001", "reset sequence total wait exceeds 10 s"},
      // The first fault ends the parse.
      {"D0|Q|D7", "`Q`: unknown step (D, R, U, W, B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.want) << c.text;
}

TEST(Sequence, Limits) {
  EXPECT_EQ(seq::parse(repeat("D1", 64))->size(), 64u);
  EXPECT_EQ(err(repeat("D1", 64) + "|D1"), "reset sequence exceeds 64 steps");
  // The count is checked before the 65th step is read.
  EXPECT_EQ(err(repeat("D1", 64) + "|garbage"), "reset sequence exceeds 64 steps");

  // `D1|` and 4093 spaces make exactly 4096 bytes, and the blank tail is dropped as an empty
  // piece. One byte more is refused for its size, even when it is all spaces and would otherwise
  // be an "empty sequence".
  std::string exact = "D1|" + std::string(4096 - 3, ' ');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(seq::parse(exact).has_value());
  EXPECT_EQ(err(std::string(4097, ' ')), "reset sequence exceeds 4096 bytes");

  // Ten seconds of waits in all are accepted, exactly.
  EXPECT_TRUE(seq::parse(repeat("W0.5", 20)).has_value());
  // Twenty waits of 0.5 s use up the ten seconds, so a single extra nanosecond must tip the total
  // over. With 21 steps the step limit isn't involved.
  EXPECT_EQ(err(repeat("W0.5", 20) + "|W0.000000001"), "reset sequence total wait exceeds 10 s");
}

// The second argument of resolve picks the table: false for reset presets, true for bootloader
// presets. `esp32` is in both with different steps, so mixing the tables up would show.
TEST(Sequence, Presets) {
  auto reset = seq::resolve("esp32", false);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, (seq::Sequence{U(false, true), W(100ms), U(true, true)}));

  auto boot = seq::resolve("esp32", true);
  ASSERT_TRUE(boot);
  EXPECT_EQ(*boot, (seq::Sequence{U(false, true), W(100ms), U(true, false), W(50ms), U(true, true)}));

  EXPECT_EQ(*seq::resolve("arduino", false), (seq::Sequence{D(false), W(100ms), D(true)}));
  EXPECT_EQ(*seq::resolve("dtr-pulse", false), *seq::resolve("arduino", false));
  EXPECT_EQ(*seq::resolve("rts-pulse", false), *seq::resolve("esp32", false));
  // For this preset the number of steps is checked, not the steps themselves.
  EXPECT_EQ(seq::resolve("esp32-usbjtag", false)->size(), 5u);
  EXPECT_EQ(seq::resolve("esp32-usbjtag", true)->size(), 8u);
  EXPECT_EQ(*seq::resolve("rp2040", true), (seq::Sequence{B(1200), W(500ms), B(0)}));
  EXPECT_EQ(*seq::resolve("1200-baud", true), *seq::resolve("rp2040", true));

  // A name of the other table, or a preset name not written exactly, is parsed as steps.
  EXPECT_EQ(seq::resolve("rp2040", false).error(), "`rp2040`: unknown step (D, R, U, W, B)");
  // `arduino` is a reset preset, so asked for as a bootloader sequence it falls through to the
  // parser, which stops at the small `a`.
  EXPECT_EQ(seq::resolve("arduino", true).error(), "`arduino`: unknown step (D, R, U, W, B)");
  // The name is compared before white space is trimmed, so the leading space defeats the match;
  // the parser then trims it, which is why the message shows `esp32` without the space.
  EXPECT_EQ(seq::resolve(" esp32", false).error(), "`esp32`: unknown step (D, R, U, W, B)");
  EXPECT_EQ(seq::resolve("ESP32", false).error(), "`ESP32`: unknown step (D, R, U, W, B)");
  // A literal sequence passes through resolve.
  EXPECT_EQ(*seq::resolve("B1200", false), (seq::Sequence{B(1200)}));
}

}  // namespace
