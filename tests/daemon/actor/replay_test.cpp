/*
 * Checks Replays, which finds how many leading bytes of a received chunk repeat recent output
 * faster than the line could have carried them. phantom takes the chunk, a time in nanoseconds and
 * a rate in bytes per second, and returns that count; take_report then hands over a summary of the
 * drops. Nothing is filtered within the rate and its slack, so the filtering tests call
 * exhaust_slack first, feed a pattern as genuine output and then feed it again as the replay.
 */
#include "daemon/actor/replay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zarv_daemon::replay::Replays;

constexpr int64_t T0 = 1'000'000'000'000;
constexpr int64_t MS = 1'000'000;

// A burst far beyond what the line carries: a first chunk opens the rate window, then 9000
// bytes of noise within a millisecond use up the 8192-byte slack.
void exhaust_slack(Replays& r, int64_t t, uint32_t rate) {
  std::string noise;
  // A fixed seed gives the same noise on every run. The noise must not repeat itself, or part of
  // it could count as a replay and the expected 0 would fail.
  uint32_t x = 12345;
  for (int i = 0; i < 9000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  // At 11520 bytes/s a millisecond carries about 11 bytes, so the 9005 bytes sent here go well
  // past the slack.
  EXPECT_EQ(r.phantom("start", t - MS, rate), 0u);
  EXPECT_EQ(r.phantom(noise, t, rate), 0u);
}

TEST(Replays, OutputWithinTheLineRateIsNeverFiltered) {
  Replays r;
  // Identical bytes repeat at any period, so only the rate check keeps these chunks from being
  // dropped.
  std::string chunk(1000, 'x');
  // 11520 bytes/s: 1000 bytes every 100 ms stays within rate plus slack.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r.phantom(chunk, T0 + i * 100 * MS, 11520), 0u) << i;
  EXPECT_FALSE(r.take_report(true));
}

TEST(Replays, SixtyFourReplayedBytesLockAndSixtyThreeDoNot) {
  const uint32_t rate = 11520;
  struct Case {
    size_t replayed;
    uint64_t dropped;
  };
  // The limit is 64 matching bytes: 63 pass untouched, while at 64 the whole run is dropped,
  // including the bytes that were needed to recognise it.
  for (Case c : {Case{63, 0}, Case{64, 64}, Case{200, 200}}) {
    Replays r;
    exhaust_slack(r, T0, rate);
    std::string pattern = "boot";
    std::string hist;
    while (hist.size() < 64) hist += pattern;
    EXPECT_EQ(r.phantom(hist, T0 + 1 * MS, rate), 0u);
    std::string replay;
    while (replay.size() < c.replayed) replay += pattern;
    // The pattern is 4 bytes long, so the loop overshoots 63 and the string is cut to the exact
    // length.
    replay.resize(c.replayed);
    EXPECT_EQ(r.phantom(replay, T0 + 2 * MS, rate), c.dropped) << c.replayed;
  }
}

TEST(Replays, CandidateAccumulatesAcrossWholeChunks) {
  const uint32_t rate = 11520;
  Replays r;
  exhaust_slack(r, T0, rate);
  EXPECT_EQ(r.phantom(std::string(64, 'z') + "abcdabcd", T0 + 1 * MS, rate), 0u);
  // 40 + 40 bytes repeating "abcd": the first chunk is a whole-chunk candidate, the second locks.
  std::string part;
  while (part.size() < 40) part += "abcd";
  EXPECT_EQ(r.phantom(part, T0 + 2 * MS, rate), 0u);
  // The two chunks make 80 matching bytes, past the 64 needed, but only the second 40 can be
  // dropped: the first chunk was already let through.
  EXPECT_EQ(r.phantom(part, T0 + 3 * MS, rate), 40u);
}

TEST(Replays, LockedReplayFollowedByNewTextDropsOnlyThePrefixAndReports) {
  const uint32_t rate = 11520;
  Replays r;
  exhaust_slack(r, T0, rate);
  std::string hist;
  while (hist.size() < 128) hist += "ok> \r\n";
  EXPECT_EQ(r.phantom(hist, T0 + 1 * MS, rate), 0u);
  std::string copy;
  while (copy.size() < 120) copy += "ok> \r\n";
  EXPECT_EQ(r.phantom(copy, T0 + 2 * MS, rate), 120u);
  EXPECT_FALSE(r.take_report(false));  // still locked: the replay may go on
  std::string more = "ok> \r\nfresh text\n";
  // The lock still holds, so 6 matching bytes are enough here; "fresh text" ends the replay and
  // passes. The total is 120 + 6 = 126.
  EXPECT_EQ(r.phantom(more, T0 + 3 * MS, rate), 6u);
  auto report = r.take_report(false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dropped, 126u);
  // The sample is one period with its line ending, and describe trims it to "ok>".
  EXPECT_EQ(report->sample, "ok> \r\n");
  EXPECT_EQ(report->describe(),
            "the adapter's driver repeated \"ok>\" for 0.0 s, faster than the line can carry; Zarv dropped 126 bytes "
            "of copies");
  EXPECT_FALSE(r.take_report(true));
}

TEST(Replays, AGapOf250msStartsANewWindowAndClearsTheLock) {
  const uint32_t rate = 11520;
  Replays r;
  exhaust_slack(r, T0, rate);
  std::string hist;
  while (hist.size() < 128) hist += "wxyz";
  r.phantom(hist, T0 + 1 * MS, rate);
  EXPECT_EQ(r.phantom(hist.substr(0, 100), T0 + 2 * MS, rate), 100u);
  EXPECT_TRUE(r.locked);
  // The gap is exactly 250 ms after the last chunk, so the limit itself already counts as a new
  // window, and the same 100 bytes now pass.
  EXPECT_EQ(r.phantom(hist.substr(0, 100), T0 + 2 * MS + 250 * MS, rate), 0u);
  EXPECT_FALSE(r.locked);
}

TEST(Replays, TiesChooseTheShorterPeriodAndSixtyFourIsConsidered) {
  const uint32_t rate = 11520;
  {
    Replays r;
    exhaust_slack(r, T0, rate);
    std::string hist;
    while (hist.size() < 128) hist += "abab";  // periods 4 and 8 (and 2) match alike
    r.phantom(hist, T0 + 1 * MS, rate);
    EXPECT_EQ(r.phantom(hist.substr(0, 80), T0 + 2 * MS, rate), 80u);
    // Text of repeated "ab" also fits a period of 2, but the expected answer is 4.
    EXPECT_EQ(r.period, 4u);
  }
  {
    Replays r;
    exhaust_slack(r, T0, rate);
    std::string block;
    // The block runs from A to r and then from K to X. Those last 14 letters recur at a distance
    // of 40, too few to explain the whole block, so only a period of 64 fits.
    for (int i = 0; i < 64; ++i) block.push_back(static_cast<char>('A' + i % 50 + (i >= 50 ? 10 : 0)));
    r.phantom(block, T0 + 1 * MS, rate);
    EXPECT_EQ(r.phantom(block, T0 + 2 * MS, rate), 64u);
    EXPECT_EQ(r.period, 64u);
  }
}

TEST(Replays, RateZeroNeverFiltersAndKeepsNoHistory) {
  Replays r;
  std::string big(20000, 'q');
  EXPECT_EQ(r.phantom(big, T0, 0), 0u);
  EXPECT_EQ(r.phantom(big, T0 + 1 * MS, 0), 0u);
  EXPECT_TRUE(r.history.empty());
}

TEST(Replays, DescriptionCutsTheSampleAtSixtyCharacters) {
  // The two trailing spaces and four of the 64 characters go, and 1.26 s is shown rounded to one
  // decimal as 1.3.
  zarv_daemon::replay::Report rep{std::string(64, 'x') + "  ", 1000, 1.26};
  EXPECT_EQ(rep.describe(), "the adapter's driver repeated \"" + std::string(60, 'x') +
                                "\" for 1.3 s, faster than the line can carry; Zarv dropped 1000 bytes of copies");
}

}  // namespace
