/*
 * Checks how console output is cut into a command's result by feeding chunks to a Capture at
 * chosen instants. The capture looks for the echoed command to find where output begins, for a
 * marker line that carries the exit status, and for a prompt that ends the command. Completion is
 * only proposed: `done_at` lies 80 ms after the deciding moment, and more output takes it back.
 * `feed` and `evaluate` are given the time, so no test sleeps, and `written_at` must be set before
 * anything is settled.
 */
#include "daemon/capture/capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zarv_daemon::capture::Capture;
using zarv_daemon::capture::Instant;
using std::chrono::milliseconds;

const Instant T = Instant{} + std::chrono::hours(5);
// The shell joins the two quoted words, so the command prints __ZARV_ab12_ and the status. The
// echoed command still has the quotes between them and therefore can't be taken for the marker
// line.
const std::string MARKED = "ls /tmp; echo \"__ZARV_\"\"ab12_$?\"";
const std::string PROMPT = "root@board:~# ";

// A capture whose command was written at T and whose marker is "ab12". Without a prompt pattern,
// the built-in recognition of shell prompts applies.
Capture marked() {
  Capture c = Capture::make(100, MARKED, std::string_view("ab12"), nullptr);
  c.written_at = T;
  return c;
}

TEST(Capture, MarkerLineThenPromptGivesTheExitStatus80msAfterThePrompt) {
  Capture c = marked();
  c.feed(MARKED + "\r\n", T + milliseconds(5));
  c.feed("file1\r\nfile2\r\n", T + milliseconds(20));
  EXPECT_FALSE(c.done_at);
  c.feed("__ZARV_ab12_2\r\n" + PROMPT, T + milliseconds(30));
  ASSERT_TRUE(c.done_at);
  // The prompt came at 30 ms, and 80 quiet milliseconds more make 110.
  EXPECT_EQ(*c.done_at, T + milliseconds(110));
  EXPECT_EQ(c.next_check(), T + milliseconds(110));
  auto r = c.result(1 << 20);
  // The echo, the marker line and the prompt are all left out, and the line ends become plain
  // newlines.
  EXPECT_EQ(r.output, "file1\nfile2\n");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.prompt, PROMPT);
  EXPECT_FALSE(r.omitted);
}

TEST(Capture, OutputAfterThePromptWithdrawsCompletion) {
  Capture c = marked();
  c.feed(MARKED + "\r\n__ZARV_ab12_0\r\n" + PROMPT, T + milliseconds(30));
  ASSERT_TRUE(c.done_at);
  // The first prompt was followed by more output, so it did not end the command. The 80 ms start
  // anew at the second prompt: 90 + 80 = 170.
  c.feed("\r\nlate line\r\n", T + milliseconds(60));
  EXPECT_FALSE(c.done_at);
  c.feed(PROMPT, T + milliseconds(90));
  EXPECT_EQ(c.done_at, T + milliseconds(170));
  EXPECT_EQ(c.result(1 << 20).exit_status, 0);
}

TEST(Capture, WithAMarkerAPromptBefore600msWithoutTheMarkerLineIsNotEnough) {
  Capture c = marked();
  c.feed(MARKED + "\r\nsome output\r\n" + PROMPT, T + milliseconds(100));
  EXPECT_FALSE(c.done_at);
  EXPECT_EQ(c.next_check(), T + milliseconds(600));
  c.evaluate(T + milliseconds(599));
  EXPECT_FALSE(c.done_at);
  c.evaluate(T + milliseconds(600));
  // From 600 ms on a prompt is enough without the marker line. The 80 ms count from this
  // evaluation and not from the prompt's arrival at 100 ms, which gives 680.
  EXPECT_EQ(c.done_at, T + milliseconds(680));
  auto r = c.result(1 << 20);
  EXPECT_EQ(r.output, "some output\n");
  EXPECT_FALSE(r.exit_status);
}

TEST(Capture, MarkerLineWithoutAPromptNeverCompletes) {
  Capture c = marked();
  c.feed(MARKED + "\r\nout\r\n__ZARV_ab12_1\r\n", T + milliseconds(10));
  c.evaluate(T + std::chrono::seconds(60));
  EXPECT_FALSE(c.done_at);
  // No moment is left at which waiting alone would change anything, so whoever runs the capture
  // needs a deadline of its own.
  EXPECT_FALSE(c.next_check());
  // Ended by the deadline: the result still has the output and the status, no prompt.
  auto r = c.result(1 << 20);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_FALSE(r.prompt);
}

TEST(Capture, AConsoleWithoutAPromptKeepsTheUnfinishedLineInTheResult) {
  Capture c = Capture::make(0, "cat", std::nullopt, nullptr);
  c.written_at = T;
  c.feed("cat\r\npartial output without newline", T + milliseconds(10));
  c.evaluate(T + std::chrono::seconds(30));
  EXPECT_FALSE(c.done_at);
  // Text without a line end is dropped from the output only when it is recognized as the prompt.
  EXPECT_EQ(c.result(1 << 20).output, "partial output without newline");
}

TEST(Capture, WithoutEchoInTheFirstSixLinesWithin400msEveryLineIsOutput) {
  Capture c = Capture::make(0, "uname", std::nullopt, nullptr);
  c.written_at = T;
  // The echo stands on the seventh line here, one too far to be accepted, so the capture waits
  // until 400 ms and then takes every line as output.
  c.feed("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\nuname\r\n", T + milliseconds(50));
  EXPECT_FALSE(c.body_start);  // the echo must be among the first six lines
  EXPECT_EQ(c.next_check(), T + milliseconds(400));
  c.evaluate(T + milliseconds(399));
  EXPECT_FALSE(c.body_start);
  c.evaluate(T + milliseconds(400));
  EXPECT_EQ(c.body_start, 0u);
  EXPECT_EQ(c.result(1 << 20).output, "a\nb\nc\nd\ne\nf\nuname\n");
}

TEST(Capture, AnEchoArriving300msLateIsStillSkipped) {
  Capture c = Capture::make(0, "uname -a", std::nullopt, nullptr);
  c.written_at = T;
  c.feed("uname -a\r\nLinux zboard\r\n" + PROMPT, T + milliseconds(300));
  EXPECT_EQ(c.body_start, 1u);
  EXPECT_EQ(c.done_at, T + milliseconds(380));
  auto r = c.result(1 << 20);
  EXPECT_EQ(r.output, "Linux zboard\n");
  EXPECT_EQ(r.prompt, PROMPT);
}

TEST(Capture, AMarkedEchoLaterThanTheWaitIsStillSkipped) {
  Capture c = marked();
  c.evaluate(T + milliseconds(400));
  EXPECT_EQ(c.body_start, 0u);
  c.feed(PROMPT + MARKED + "\r\nfile\r\n__ZARV_ab12_0\r\n" + PROMPT, T + milliseconds(900));
  EXPECT_EQ(c.body_start, 1u);
  auto r = c.result(1 << 20);
  EXPECT_EQ(r.output, "file\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Capture, WithoutAMarkerAnEchoAfterTheWaitIsOutput) {
  Capture c = Capture::make(0, "uname", std::nullopt, nullptr);
  c.written_at = T;
  c.evaluate(T + milliseconds(400));
  // A plain command has no marker to tell its echo from real output, so the start chosen at 400 ms
  // stands.
  c.feed("uname\r\nLinux\r\n" + PROMPT, T + milliseconds(900));
  EXPECT_EQ(c.result(1 << 20).output, "uname\nLinux\n");
}

TEST(Capture, NothingIsSettledBeforeTheCommandIsWritten) {
  Capture c = Capture::make(0, "uname", std::nullopt, nullptr);
  c.feed("uname\r\n" + PROMPT, T);
  EXPECT_FALSE(c.body_start);
  EXPECT_FALSE(c.done_at);
  EXPECT_FALSE(c.next_check());
  c.written_at = T;
  c.evaluate(T + milliseconds(1));
  // Everything had arrived by T, but the 80 ms count from the first evaluation after the command
  // was written: 1 + 80 = 81.
  EXPECT_EQ(c.done_at, T + milliseconds(81));
}

TEST(Capture, ThePortsPromptPatternDecides) {
  auto re = zarv_base::compile_regex("ready\\?");
  ASSERT_TRUE(re);
  // A pattern given for the port replaces the built-in shell prompts and does not add to them.
  Capture c = Capture::make(0, "go", std::nullopt, *re);
  c.written_at = T;
  c.feed("go\r\n" + PROMPT, T + milliseconds(1));
  EXPECT_FALSE(c.done_at);  // a shell prompt is not this port's prompt
  c.feed("\r\nready? ", T + milliseconds(2));
  EXPECT_TRUE(c.done_at);
}

TEST(Capture, AnExitStatusTooLargeLeavesTheStatusAbsentButTheMarkerSeen) {
  Capture c = marked();
  c.feed(MARKED + "\r\n__ZARV_ab12_99999999999\r\n" + PROMPT, T + milliseconds(10));
  EXPECT_TRUE(c.marker_line);
  // The number does not fit a 32-bit status, but the marker line still counts. With the prompt it
  // completes the capture at once, without the wait until 600 ms.
  EXPECT_TRUE(c.done_at);
  EXPECT_FALSE(c.result(1 << 20).exit_status);
}

TEST(Capture, TheEchoedCommandLineIsNotTheMarkerLine) {
  Capture c = Capture::make(0, MARKED, std::string_view("ab12"), nullptr);
  c.written_at = T;
  // The echo is not among the first six lines, so every line is output and searched for the
  // marker: the echoed command, with its quotes between the words, does not match.
  c.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n" + MARKED + "\r\n", T + milliseconds(500));
  EXPECT_EQ(c.body_start, 0u);
  EXPECT_FALSE(c.marker_line);
}

TEST(Capture, FiveMebibytesMarkTheCaptureLimitedAtTheCrossingChunk) {
  Capture c = Capture::make(0, "cat big", std::nullopt, nullptr);
  c.written_at = T;
  std::string chunk(65536, 'x');
  // A line end every 4096 bytes keeps the lines short, so only the total size is tested.
  for (int i = 0; i < 16; ++i) chunk[static_cast<size_t>(i) * 4096] = '\n';
  size_t fed = 0;
  // 64 chunks of 65536 bytes make exactly 4194304, which is still within the limit. The single
  // byte after the loop crosses it.
  while (fed + chunk.size() <= 4194304) {
    c.feed(chunk, T + milliseconds(1));
    fed += chunk.size();
    ASSERT_FALSE(c.limited) << fed;
  }
  c.feed("y", T + milliseconds(2));
  EXPECT_TRUE(c.limited);
}

TEST(Capture, TheResultKeepsBothEndsWithinTheBudget) {
  Capture c = Capture::make(0, "seq", std::nullopt, nullptr);
  c.written_at = T;
  std::string out = "seq\r\n";
  for (int i = 0; i < 1000; ++i) out += "line " + std::to_string(i) + "\r\n";
  c.feed(out + PROMPT, T + milliseconds(5));
  // The full output is 8890 bytes, so the middle must go. The bound of 600 below leaves room
  // beyond the 400 for the line that says how much was omitted.
  auto r = c.result(400);
  ASSERT_TRUE(r.omitted);
  EXPECT_TRUE(r.output.starts_with("line 0\n"));
  EXPECT_TRUE(r.output.ends_with("line 999\n"));
  EXPECT_NE(r.output.find("lines omitted"), std::string::npos);
  EXPECT_LE(r.output.size(), 600u);
}

}  // namespace
