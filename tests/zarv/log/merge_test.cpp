#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "recording.h"
#include "store/segment.h"
#include "text/stripper.h"
#include "zarv/log/merge.h"
#include "zarv/log/output.h"

namespace zl = zarv::log;

namespace {

class Merge : public zarv_test::Ports {
 protected:
  std::vector<zl::Merger::Port> ports(std::vector<std::string> names) {
    std::vector<zl::Merger::Port> out;
    for (auto& n : names) out.push_back({n, dir(n), 0});
    return out;
  }
  static std::string text(zl::Merger& m, bool follow, size_t width = 5) {
    std::string out;
    auto st = m.pass(follow, [&](const zl::MergedLine& l) { out += zl::merged_line_text(l, zl::clock_ms(l.time), m.name(l.port), width, false); });
    EXPECT_TRUE(st);
    return out;
  }
};

TEST_F(Merge, ByTimeThenPortName) {
  auto a = open("alpha"), b = open("b");
  ASSERT_TRUE(b.append("b one\r\nb \x1b[32mtwo\x1b[0m\n", at(10)));
  ASSERT_TRUE(a.append("a one\n", at(10)));
  ASSERT_TRUE(a.append("a two\n", at(20)));
  ASSERT_TRUE(b.append("b three\n", at(20)));
  ASSERT_TRUE(a.append("a tail", at(30)));
  const std::string expected =
      "12:00:00.010 alpha │ a one\n"
      "12:00:00.010 b     │ b one\n"
      "12:00:00.010 b     │ b two\n"
      "12:00:00.020 alpha │ a two\n"
      "12:00:00.020 b     │ b three\n"
      "12:00:00.030 alpha │ a tail\n";
  // However small the reads, the order is the same.
  for (uint64_t chunk : {1u, 2u, 7u, 256u << 10}) {
    zl::Merger m(ports({"alpha", "b"}), [] { return int64_t{0}; }, chunk);
    EXPECT_EQ(text(m, false), expected) << chunk;
  }
  zl::Merger tty(ports({"alpha"}), [] { return int64_t{0}; });
  std::string first;
  ASSERT_TRUE(tty.pass(false, [&](const zl::MergedLine& l) {
    if (first.empty()) first = zl::merged_line_text(l, zl::clock_ms(l.time), tty.name(l.port), 5, true);
  }));
  EXPECT_EQ(first, "\x1b[2m12:00:00.010\x1b[0m alpha │ a one\n");
}

TEST_F(Merge, LinesReadWholeAndLinesReadInPiecesPrintTheSame) {
  // Control bytes at every place the line's scan looks: inside and after its first sixteen
  // bytes, just before the CRs and LF, bytes of 0x80 and above, several CRs, a bare CR.
  const std::vector<std::string> lines = {
      std::string(40, 'a') + "\r\n",
      std::string(15, 'b') + "\x7f" + std::string(20, 'b') + "\n",
      std::string(17, 'c') + "\x1b[1mbold\x1b[0m\n",
      std::string(31, 'd') + "\b!\n",
      "\xc3\xa9t\xc3\xa9 \xff\x80 high bytes stay as they are\r\r\n",
      std::string(16, 'e') + "\rover\n",
      "\n",
      "tab\there\n",
      std::string(64, 'f') + "\n",
  };
  auto a = open("a");
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(a.append(lines[i], at(static_cast<int64_t>(i))));
  zl::Merger pieces(ports({"a"}), [] { return int64_t{0}; }, 1);
  std::string expected = text(pieces, false, 1);
  for (uint64_t chunk : {5u, 64u, 256u << 10}) {
    zl::Merger m(ports({"a"}), [] { return int64_t{0}; }, chunk);
    EXPECT_EQ(text(m, false, 1), expected) << chunk;
  }
  EXPECT_NE(expected.find("12:00:00.000 a │ " + std::string(40, 'a') + "\n"), std::string::npos) << expected;
  EXPECT_NE(expected.find("│ \xc3\xa9t\xc3\xa9 \xff\x80 high bytes stay as they are\n"), std::string::npos) << expected;
  EXPECT_EQ(expected.find('\x7f'), std::string::npos) << expected;
  EXPECT_EQ(expected.find('\x1b'), std::string::npos) << expected;
}

TEST_F(Merge, FollowingWaitsForTheEndOfALine) {
  auto a = open("a"), b = open("b");
  ASSERT_TRUE(a.append("one\npart", at(0)));
  ASSERT_TRUE(b.append("bee\n", at(5)));
  zl::Merger m(ports({"a", "b"}), [] { return int64_t{0}; }, 3);
  EXPECT_EQ(text(m, true, 1), "12:00:00.000 a │ one\n12:00:00.005 b │ bee\n");
  // The finished line keeps the time of its first byte; a later pass never goes back.
  ASSERT_TRUE(a.append("ial\n", at(50)));
  ASSERT_TRUE(b.append("late\n", at(40)));
  EXPECT_EQ(text(m, true, 1), "12:00:00.000 a │ partial\n12:00:00.040 b │ late\n");
  EXPECT_EQ(text(m, true, 1), "");
}

TEST_F(Merge, MemoryStaysWithinAReadPerPort) {
  auto a = open("a", 1u << 20), b = open("b", 1u << 20);
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 40'000; ++i) {  // 4 MB a port, over several segments
    ASSERT_TRUE(a.append(line, at(i)));
    ASSERT_TRUE(b.append(line, at(i)));
  }
  zl::Merger m(ports({"a", "b"}), [] { return int64_t{0}; }, 64u << 10);
  size_t lines = 0;
  int64_t last = 0;
  std::string order;
  ASSERT_TRUE(m.pass(false, [&](const zl::MergedLine& l) {
    ++lines;
    EXPECT_GE(l.time, last);
    last = l.time;
    if (lines <= 4) order += m.name(l.port);
  }));
  EXPECT_EQ(lines, 80'000u);
  EXPECT_EQ(order, "abab");
  EXPECT_LE(m.peak_held_bytes(), (64u << 10) + line.size());
}

// A line longer than a piece goes out in pieces, printed as the whole line would be, with
// no other port's line between them, and no more than a piece and a read held at once.
TEST_F(Merge, ALineWithoutItsEndGoesOutInPieces) {
  auto a = open("a", 1u << 20), b = open("b", 1u << 20);
  std::string big;
  for (int i = 0; i < 20'000; ++i) big += "0123456789"[i % 10] + std::string(i % 7 == 0 ? "\x1b[1m" : "");
  const std::string plain_big = [&] {
    std::string t;
    for (int i = 0; i < 20'000; ++i) t += "0123456789"[i % 10];
    return t;
  }();
  ASSERT_TRUE(b.append("before\n", at(0)));
  ASSERT_TRUE(a.append("short\n", at(1)));
  // The long line arrives over time; the other port writes meanwhile.
  for (size_t off = 0; off < big.size(); off += 5000) {
    ASSERT_TRUE(a.append(big.substr(off, 5000), at(2 + static_cast<int64_t>(off / 5000))));
    ASSERT_TRUE(b.append("b " + std::to_string(off) + "\n", at(2 + static_cast<int64_t>(off / 5000))));
  }
  ASSERT_TRUE(a.append("\nafter\n", at(100)));
  std::string expected = "12:00:00.000 b │ before\n12:00:00.001 a │ short\n12:00:00.002 a │ " + plain_big + "\n";
  for (size_t off = 0; off < big.size(); off += 5000) {
    int64_t t = 2 + static_cast<int64_t>(off / 5000);
    expected += fmt::format("12:00:00.{:03} b │ b {}\n", t, off);
  }
  expected += "12:00:00.100 a │ after\n";
  for (uint64_t piece : {uint64_t{1} << 20, uint64_t{4096}, uint64_t{1}}) {
    zl::Merger m(ports({"a", "b"}), [] { return int64_t{0}; }, 1000, piece);
    size_t pieces = 0;
    std::string got;
    ASSERT_TRUE(m.pass(false, [&](const zl::MergedLine& l) {
      pieces += l.starts ? 0 : 1;
      got += zl::merged_line_text(l, zl::clock_ms(l.time), m.name(l.port), 1, false);
    }));
    EXPECT_EQ(got, expected) << piece;
    EXPECT_EQ(pieces > 0, piece < big.size()) << piece;
    if (piece < big.size()) {
      EXPECT_LE(m.peak_held_bytes(), piece + 2000) << piece;
    }
  }
}

// Following, a long line handed over in part goes on first in the next pass: no other
// port's line comes into the middle of it.
TEST_F(Merge, FollowingGoesOnWithALineHandedOverInPart) {
  auto a = open("a"), b = open("b");
  ASSERT_TRUE(a.append(std::string(50, 'x'), at(0)));
  ASSERT_TRUE(b.append("bee\n", at(5)));
  zl::Merger m(ports({"a", "b"}), [] { return int64_t{0}; }, 16, 32);
  const std::string one = text(m, true, 1);
  EXPECT_EQ(one, "12:00:00.000 a │ " + std::string(32, 'x'));
  EXPECT_EQ(text(m, true, 1), "");
  ASSERT_TRUE(a.append("yy\n", at(50)));
  ASSERT_TRUE(b.append("later\n", at(60)));
  EXPECT_EQ(one + text(m, true, 1), "12:00:00.000 a │ " + std::string(50, 'x') +
                                        "yy\n12:00:00.005 b │ bee\n12:00:00.060 b │ later\n");
}

}  // namespace

namespace merge_fast_paths {

// The clock text reused within a second gives what a fresh conversion gives.
TEST(ClockText, MatchesAFreshConversionAcrossMillisecondsAndSeconds) {
  const int64_t base = 1699963200ll * 1'000'000'000;
  const int64_t times[] = {base,        base + 1'000'000, base + 999'999'999, base + 1'000'000'000,
                           base + 7,    base - 1,         base - 1'000'000,   base + 59'999'000'000,
                           base + 1'001'000'000,          -1,                 0,
                           base + 123'456'789};
  zl::ClockText clock;
  for (int64_t t : times) EXPECT_EQ(clock(t), zl::clock_ms(t)) << t;
}

// Plain lines take a shortcut past the escape filter; mixed with lines that need it (an
// escape sequence running over a line end included) the text is what the filter gives.
TEST_F(Merge, PlainAndEscapedLinesGiveTheFilteredText) {
  const std::string stream =
      "plain\r\n"
      "tab\there\n"
      "esc \x1b[1mbold\x1b[0m\n"
      "x\x1b[1\n"
      "2mnext\n"
      "back\b\bck\r\r\n"
      "del\x7f!\n"
      "caf\xc3\xa9 \xff\n"
      "\r\n"
      "last";
  auto a = open("a");
  ASSERT_TRUE(a.append(stream, at(0)));
  // The reference: the escape filter over each line, carrying its state over.
  zarv_text::Stripper ref;
  std::string expected;
  std::string_view rest = stream;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    std::string t = ref.filter(rest.substr(0, len));
    std::erase_if(t, [](char c) { return c == '\b' || c == '\r'; });
    while (!t.empty() && t.back() == '\n') t.pop_back();
    expected += "12:00:00.000 a │ " + t + "\n";
    rest.remove_prefix(len);
  }
  for (uint64_t chunk : {3u, 256u << 10}) {
    zl::Merger m(ports({"a"}), [] { return int64_t{0}; }, chunk);
    EXPECT_EQ(text(m, false, 1), expected) << chunk;
  }
}

// Every line keeps the time of its own index record, however many records the segment's
// index holds (the index is read in blocks of many thousand records) and however the bytes
// are split into reads.
TEST_F(Merge, EachLineHasItsOwnRecordsTimeAcrossIndexBlocks) {
  auto a = open("a");
  constexpr int N = 70'000;
  for (int i = 0; i < N; ++i) ASSERT_TRUE(a.append(std::to_string(i) + "\n", at(i)));
  ASSERT_TRUE(a.sync());
  for (uint64_t chunk : {uint64_t{4093}, uint64_t{1} << 20}) {
    zl::Merger m(ports({"a"}), [] { return int64_t{-1}; }, chunk);
    int n = 0, wrong = 0;
    ASSERT_TRUE(m.pass(false, [&](const zl::MergedLine& l) {
      if (l.text != std::to_string(n) || l.time != at(n)) ++wrong;
      ++n;
    }));
    EXPECT_EQ(n, N) << chunk;
    EXPECT_EQ(wrong, 0) << chunk;
  }
}

// A segment cut short by hand while it is read (the store itself never shrinks one): the
// lines read before stay as they were, the lost bytes read as nothing, and the command lives.
TEST_F(Merge, ASegmentCutShortWhileReadIsNoCrash) {
  auto a = open("a");
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(a.append(line, at(i)));
  ASSERT_TRUE(a.sync());
  const auto raw = dir("a") / zarv_store::segment_raw_name(0);
  zl::Merger m(ports({"a"}), [] { return int64_t{0}; }, 64u << 10);
  size_t lines = 0, intact = 0;
  ASSERT_TRUE(m.pass(false, [&](const zl::MergedLine& l) {
    if (lines++ == 0) std::filesystem::resize_file(raw, 100);
    if (l.text == std::string_view(line).substr(0, 99)) ++intact;
  }));
  EXPECT_GE(intact, 1u);
  EXPECT_LT(intact, 2000u);
}

}  // namespace merge_fast_paths
