// The raw-byte search against the plain line-by-line walk over many small generated
// recordings: segments rotated and deleted (holes), cut lines, escape sequences left open
// across lines, overwrites, invalid UTF-8, case folding outside ASCII, and search blocks
// small enough that lines straddle them.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <deque>
#include <filesystem>
#include <random>

#include "base/regex.h"
#include "store/segment.h"
#include "temp_dir.h"
#include "text/line.h"
#include "text/search.h"

using namespace zarv_text;
using zarv_store::LogReader;
using zarv_store_test::TempDir;

namespace {

// The reference search: it visits each line once, oldest first, and keeps the newest `limit` hits.
// `preceding` holds the last `context` lines for the next hit, and `awaiting` counts the following
// lines a hit still needs.
Matches walk_search(const LogReader& reader, uint64_t start, uint64_t end, const re2::RE2& pattern, uint64_t limit,
                    uint64_t context) {
  std::deque<Hit> hits;
  std::deque<std::string> preceding;
  bool dropped = false;
  auto st = each_line(reader, start, end, [&](Line& line) {
    bool matched = re2::RE2::PartialMatch(line.text, pattern);
    std::string text = cut_hit_text(line.text);
    // Goes from the newest hit backwards and stops at the first that needs no more lines: older
    // hits have seen at least as many, so they are full too. It runs before the current line can
    // become a hit, so that no hit lists itself as following.
    for (auto it = hits.rbegin(); it != hits.rend() && it->awaiting > 0; ++it) {
      it->after.push_back(text);
      --it->awaiting;
    }
    if (matched) {
      hits.push_back(Hit{line.cursor, line.time, text, {preceding.begin(), preceding.end()}, {}, context});
      // With a limit of 0 each hit is removed right after it is added, and `dropped` still records
      // that something matched.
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

const std::vector<std::string> PARTS = {
    "plain text ", "err", "ERROR 42: disk", "\n", "\n", "\n", "\n", "\r\n", "\x1b[31m", "\x1b[0m",
    "\x1b]0;title\x07", "\x1b]0;open ", "\x07", "\x1b[", "2K", "3D", "\x1b[5G", "\x1b[2P", "\b", "\r", "\xC3\xA9",
    "\xE2\x80\xA6", "\xff", "\xC3", "\t", "x", "0x00", "link up, 1000Mbps", "\x1b", "\\", "\x7f", "$ ",
    "root@h:~# ", "\xE2\x84\xAA" "elvin", "\xC5\xBF" "ky", "\xC4\xB0" "d", "kelvin", "12345", "\xEF\xBC\x91",
};

std::string random_console(std::mt19937& rng, size_t n, bool long_lines) {
  std::string out;
  while (out.size() < n) {
    // About one draw in 40 adds 120 to 160 steps, mostly runs of 500 "e" with a random piece at
    // each sixth step, which yields lines far longer than a search block.
    if (long_lines && rng() % 40 == 0) {
      size_t len = 60000 + rng() % 20000;
      for (size_t i = 0; i < len; i += 500) out += i % 3000 == 0 ? PARTS[rng() % PARTS.size()] : std::string(500, 'e');
      if (rng() % 2) out += "err";
    } else {
      out += PARTS[rng() % PARTS.size()];
    }
  }
  return out;
}

// Several patterns could match across a newline when run over raw bytes, such as "[^a]e" or
// "e\\s*r", although no single line matches. Others need anchors, empty lines, or text joined from
// two pieces ("text err").
const char* const PATTERNS[] = {"err",         "^err",        "err$",        "^$",           "(?i)error",
                                "e\\s*r",      "x*",          "\\d+",        "[^a]e",        "(?i)kelvin",
                                "(?i)sky",     "(?i)id",      "t.*r",        "\\bdisk\\b",   "^(root@h:~# |\\$ )$",
                                "link up, 1000Mbps.*0x00",    "…",           "line truncated", "\\d{2}\\s", "\\w+",
                                "(?i)k",       "(?i)s",       "xt",          "t x",          "0x00x",
                                "text err",    "rr\x7f" "e",    "\xC3\xA9\xE2\x80\xA6"};

// The parameter is the shard number from 0 to 15. With 63 recordings each, the shards cover the
// seeds 0 to 1007 once.
class SearchAgreement : public testing::TestWithParam<unsigned> {};

TEST_P(SearchAgreement, RawByteSearchMatchesTheWalk) {
  // 16 shards of 63 recordings.
  for (unsigned r = 0; r < 63; ++r) {
    const unsigned seed = GetParam() * 63 + r;
    std::mt19937 rng(seed);
    TempDir t;
    const bool long_lines = seed % 32 == 0;
    // Segments written as the writer lays them out (an index record at each chunk's first byte
    // and after each newline), without its flushes; then a few removed whole or index only.
    std::string data = random_console(rng, long_lines ? 100000 : 500 + rng() % 8000, long_lines);
    const size_t segment_limit = 200 + rng() % 4000;
    uint64_t seg_start = 0;
    std::string raw, idx;
    // Writes the collected segment and starts the next at `next`. The raw file is left out about
    // one time in five, except for the segment at 0, and the index about one time in eight. The
    // last segment is written below without a draw, so both its files exist.
    auto close_segment = [&](uint64_t next) {
      if (rng() % 5 != 0 || seg_start == 0) zarv_store_test::spit(t / zarv_store::segment_raw_name(seg_start), raw);
      if (rng() % 8 != 0) zarv_store_test::spit(t / zarv_store::segment_idx_name(seg_start), idx);
      raw.clear();
      idx.clear();
      seg_start = next;
    };
    for (size_t i = 0; i < data.size();) {
      size_t n = std::min<size_t>(1 + rng() % 600, data.size() - i);
      // Checked before the chunk is added, so a chunk is not split and a segment may pass its
      // limit by up to 599 bytes.
      if (raw.size() >= segment_limit) close_segment(i);
      char rec[zarv_store::INDEX_RECORD_SIZE];
      zarv_store::encode_record({i, static_cast<int64_t>(i)}, rec);
      idx.append(rec, sizeof rec);
      // A newline in the chunk's last byte gets no record here, since the next chunk starts with
      // one at that cursor. For "ab\ncd\n" at 10 the records are 10 and 13, not 16.
      for (size_t k = i; k + 1 < i + n; ++k) {
        if (data[k] != '\n') continue;
        zarv_store::encode_record({k + 1, static_cast<int64_t>(k + 1)}, rec);
        idx.append(rec, sizeof rec);
      }
      raw.append(data, i, n);
      i += n;
    }
    zarv_store_test::spit(t / zarv_store::segment_raw_name(seg_start), raw);
    zarv_store_test::spit(t / zarv_store::segment_idx_name(seg_start), idx);
    LogReader reader(t.path());
    auto head = reader.head();
    ASSERT_TRUE(head);
    for (int k = 0; k < 3; ++k) {
      const char* p = PATTERNS[rng() % std::size(PATTERNS)];
      auto re = zarv_base::compile_regex(p);
      ASSERT_TRUE(re) << p;
      // `from` lies in the lower half and `to` in the top quarter, so the range is not reversed.
      // Both may fall inside a line, an escape sequence or a hole.
      uint64_t from = rng() % 3 == 0 ? 0 : rng() % (*head / 2 + 1);
      uint64_t to = rng() % 3 == 0 ? *head : *head - rng() % (*head / 4 + 1);
      uint64_t limit = rng() % 6, context = rng() % 4;
      // Blocks of 64 to 3,063 bytes put many lines across a block edge.
      size_t block = 64 + rng() % 3000;
      auto fast = newest_matches_in_blocks(reader, from, to, **re, limit, context, block);
      ASSERT_TRUE(fast);
      Matches walk = walk_search(reader, from, to, **re, limit, context);
      // The seed and the pattern in the message are enough to generate the failing recording
      // again.
      ASSERT_EQ(fast->dropped, walk.dropped) << "seed " << seed << " pattern " << p;
      ASSERT_EQ(fast->hits, walk.hits) << "seed " << seed << " pattern " << p << " from " << from << " to " << to
                                       << " limit " << limit << " context " << context << " block " << block;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, SearchAgreement, testing::Range(0u, 16u));

}  // namespace
