#include "store/log_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/port_log.h"
#include "temp_dir.h"

using namespace zarv_store;
using zarv_store_test::spit;
using zarv_store_test::TempDir;

namespace {

// Writes one segment by hand: its data and its index records.
void put_segment(const std::filesystem::path& dir, uint64_t start, const std::string& data,
                 const std::vector<IndexRecord>& records = {}) {
  std::filesystem::create_directories(dir);
  spit(dir / segment_raw_name(start), data);
  std::string idx;
  for (auto& r : records) {
    char buf[INDEX_RECORD_SIZE];
    encode_record(r, buf);
    idx.append(buf, sizeof buf);
  }
  spit(dir / segment_idx_name(start), idx);
}

Chunk must(zarv_base::Result<Chunk> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : Chunk{};
}

}  // namespace

TEST(LogReader, MissingDirectoryIsEmpty) {
  TempDir t;
  LogReader r(t / "nothing");
  EXPECT_TRUE(r.segments()->empty());
  EXPECT_EQ(*r.head(), 0u);
  auto c = must(r.read(7, 10));
  EXPECT_EQ(c.bytes, "");
  EXPECT_EQ(c.start, 7u);
  EXPECT_EQ(*r.tail_lines(5), 0u);
  EXPECT_TRUE(r.index(0, 100)->empty());
  EXPECT_EQ(*r.cursor_at(5), 0u);
}

TEST(LogReader, ListingRules) {
  TempDir t;
  put_segment(t.path(), 0, "0123456789");
  put_segment(t.path(), 20, "abc");
  spit(t / "seg-20.raw", "ignored");
  spit(t / "seg-000000000000000000020.raw", "ignored");
  spit(t / "notes.txt", "ignored");
  auto segs = LogReader(t.path()).segments();
  ASSERT_TRUE(segs);
  EXPECT_EQ(*segs, (std::vector<Segment>{{0, 10}, {20, 3}}));

  put_segment(t.path(), 5, "x");
  auto overlap = LogReader(t.path()).segments();
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().root(), "overlapping log segments");

  TempDir u;
  spit(u / "target", "x");
  ASSERT_EQ(::mkfifo((u / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((u / "target").c_str(), (u / segment_raw_name(0)).c_str()), 0);
  ASSERT_EQ(::symlink((u / "fifo").c_str(), (u / segment_raw_name(5)).c_str()), 0);
  // A segment moved elsewhere and linked back is read where it is; a link to anything but a
  // regular file of this user is no part of the recording: passed over.
  LogReader linked(u.path());
  auto link = linked.segments();
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(*link, (std::vector<Segment>{{0, 1}}));
  auto read = linked.read(0, 10);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->bytes, "x");

  // So is a port directory linked to a directory of this user; a link to a file is refused.
  TempDir v;
  put_segment(v.path(), 0, "abc");
  ASSERT_EQ(::symlink(v.path().c_str(), (u / "dirlink").c_str()), 0);
  auto dl = LogReader(u / "dirlink").segments();
  ASSERT_TRUE(dl) << dl.error().display();
  EXPECT_EQ(*dl, (std::vector<Segment>{{0, 3}}));
  ASSERT_EQ(::symlink((u / "target").c_str(), (u / "filelink").c_str()), 0);
  auto fl = LogReader(u / "filelink").segments();
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().root(), "log directory must not be a symlink");
  EXPECT_EQ(fl.error().message(), "listing the recording of port filelink at " + (u / "filelink").string());
}

TEST(LogReader, ReadStaysInOneSegmentAndSkipsLostBytes) {
  TempDir t;
  put_segment(t.path(), 5000, "0123456789");
  put_segment(t.path(), 5010, "abcdef");
  put_segment(t.path(), 6000, "XYZ");
  LogReader r(t.path());
  struct Case {
    uint64_t from, max;
    std::string bytes;
    uint64_t start;
  } cases[] = {
      {0, 10, "0123456789", 5000},  // older than the oldest kept byte
      {5007, 100, "789", 5007},     // never crosses a segment
      {5010, 100, "abcdef", 5010},
      {5012, 2, "cd", 5012},
      {5016, 10, "XYZ", 6000},      // a gap is skipped
      {6003, 10, "", 6003},         // at the head
      {9999, 10, "", 9999},         // beyond the head
      {5000, 0, "", 5000},
  };
  for (auto& c : cases) {
    auto got = must(r.read(c.from, c.max));
    EXPECT_EQ(got.bytes, c.bytes) << c.from;
    EXPECT_EQ(got.start, c.start) << c.from;
  }
  EXPECT_EQ(*r.byte_at(5011), 'b');
  EXPECT_EQ(*r.byte_at(5500), std::nullopt);  // in the gap
  EXPECT_EQ(*r.byte_at(6003), std::nullopt);

  // A range stops at a hole, so every byte sits at its cursor; the caller goes on from there.
  auto range = must(r.read_range(5005, 6002));
  EXPECT_EQ(range.bytes, "56789abcdef");
  EXPECT_EQ(range.start, 5005u);
  auto rest = must(r.read_range(5016, 6002));
  EXPECT_EQ(rest.bytes, "XY");
  EXPECT_EQ(rest.start, 6000u);
  auto empty = must(r.read_range(10, 10));
  EXPECT_EQ(empty.bytes, "");
  EXPECT_EQ(empty.start, 10u);
  auto past = must(r.read_range(5020, 5030));  // only gap: nothing before `to`
  EXPECT_EQ(past.bytes, "");
  EXPECT_EQ(past.start, 6000u);
}

TEST(LogReader, ReadIsCappedAtOneMebibyte) {
  TempDir t;
  put_segment(t.path(), 0, std::string(3 << 20, 'x'));
  LogReader r(t.path());
  EXPECT_EQ(must(r.read(0, UINT64_MAX)).bytes.size(), READ_MAX);
  // read_range has no cap of its own.
  EXPECT_EQ(must(r.read_range(0, 3 << 20)).bytes.size(), 3u << 20);
}

TEST(LogReader, TailLines) {
  TempDir t;
  struct Case {
    std::string data;
    uint32_t n;
    uint64_t want;
  } cases[] = {
      {"a\nb\n", 1, 2}, {"a\nb", 1, 2}, {"a\nb\n", 2, 0}, {"a\nb\n", 5, 0},
      {"a\nb\n", 0, 4}, {"", 3, 0},     {"\n\n\n", 2, 1},
  };
  int i = 0;
  for (auto& c : cases) {
    auto dir = t / std::to_string(i++);
    if (!c.data.empty()) put_segment(dir, 0, c.data);
    auto got = LogReader(dir).tail_lines(c.n);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << "case " << i - 1;
  }
}

TEST(LogReader, TailLinesAcrossAGap) {
  TempDir t;
  put_segment(t.path(), 0, "a\nb\n");
  put_segment(t.path(), 100, "c\nd\n");
  LogReader r(t.path());
  EXPECT_EQ(*r.tail_lines(1), 102u);
  EXPECT_EQ(*r.tail_lines(2), 4u);  // in the gap: reading from there starts at 100
  EXPECT_EQ(*r.tail_lines(3), 2u);
  EXPECT_EQ(*r.tail_lines(9), 0u);
}

TEST(LogReader, TailLinesLooksBackAtMostTwoMebibytes) {
  TempDir t;
  // 3 MiB without newlines after one line: the answer is 2 MiB back from the head.
  std::string data = "first\n" + std::string(3 << 20, 'x');
  put_segment(t.path(), 0, data);
  EXPECT_EQ(*LogReader(t.path()).tail_lines(2), data.size() - TAIL_LOOKBACK);
  // Lines spread over segments and 64 KiB steps.
  TempDir u;
  put_segment(u.path(), 100, std::string(70000, 'a') + "\n");
  put_segment(u.path(), 100 + 70001, std::string(70000, 'b') + "\n" + "tail");
  LogReader r(u.path());
  EXPECT_EQ(*r.tail_lines(1), 100u + 70001 + 70001);
  EXPECT_EQ(*r.tail_lines(2), 100u + 70001);
  EXPECT_EQ(*r.tail_lines(3), 100u);  // oldest kept byte
}

TEST(LogReader, IndexKeepsRecordsInRangeAndInsideTheData) {
  TempDir t;
  put_segment(t.path(), 0, std::string(150, 'a'), {{0, 1}, {90, 2}, {100, 3}, {120, 4}});
  // The second segment's last record points past its data (the writer has not got there).
  put_segment(t.path(), 150, std::string(50, 'b'), {{150, 5}, {199, 6}, {210, 7}});
  LogReader r(t.path());
  auto recs = r.index(100, 200);
  ASSERT_TRUE(recs);
  EXPECT_EQ(*recs, (std::vector<IndexRecord>{{100, 3}, {120, 4}, {150, 5}, {199, 6}}));
  EXPECT_EQ(*r.index(0, 1000), (std::vector<IndexRecord>{{0, 1}, {90, 2}, {100, 3}, {120, 4}, {150, 5}, {199, 6}}));
  EXPECT_TRUE(r.index(50, 50)->empty());
  // A trailing partial record and a missing index file are ignored.
  spit(t / segment_idx_name(0), zarv_store_test::slurp(t / segment_idx_name(0)) + "abc");
  std::filesystem::remove(t / segment_idx_name(150));
  EXPECT_EQ(*r.index(0, 1000), (std::vector<IndexRecord>{{0, 1}, {90, 2}, {100, 3}, {120, 4}}));
}

TEST(LogReader, CursorAtTime) {
  TempDir t;
  put_segment(t.path(), 0, std::string(100, 'a'), {{0, -50}, {10, 100}, {20, 200}});
  put_segment(t.path(), 100, std::string(100, 'b'), {{100, 300}, {150, 400}});
  LogReader r(t.path());
  struct Case {
    int64_t t;
    uint64_t want;
  } cases[] = {{INT64_MIN, 0}, {-50, 0}, {-49, 10}, {150, 20}, {200, 20},
               {201, 100},     {400, 150}, {401, 200}, {INT64_MAX, 200}};
  for (auto& c : cases) EXPECT_EQ(*r.cursor_at(c.t), c.want) << c.t;
}

TEST(LogReader, ReadsWhatTheWriterWrote) {
  TempDir t;
  auto log = PortLog::open_with(t.path(), 100, 1000);
  ASSERT_TRUE(log);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(log->append(line, 1000 + i));
    all += line;
  }
  LogReader r(t.path());
  EXPECT_EQ(*r.head(), all.size());
  EXPECT_EQ(must(r.read_range(0, all.size())).bytes, all);
  EXPECT_EQ(*r.tail_lines(1), all.size() - std::string("line 49\n").size());
  EXPECT_EQ(*r.cursor_at(1049), all.size() - std::string("line 49\n").size());
  EXPECT_EQ(r.index(0, all.size())->size(), 50u);
}
