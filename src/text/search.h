#pragma once
// The newest lines of a recording that match a pattern, with lines of context around each.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/log_reader.h"

namespace re2 {
class RE2;
}

namespace zarv_text {

// Bounds of an agent's search of a recording.
inline constexpr uint64_t SEARCH_LOOKBACK = 256ull << 20;
inline constexpr uint64_t SEARCH_LIMIT_MAX = 100;
inline constexpr uint64_t SEARCH_CONTEXT_MAX = 10;
// Kept line texts are cut to this many bytes and marked with "…".
inline constexpr size_t HIT_TEXT_MAX = 16384;

struct Hit {
  uint64_t cursor = 0;
  std::optional<int64_t> time;
  std::string text;
  std::vector<std::string> before;
  std::vector<std::string> after;
  uint64_t awaiting = 0;  // following lines still to collect (only while searching)
  bool operator==(const Hit&) const = default;
};

struct Matches {
  std::vector<Hit> hits;  // oldest first
  bool dropped = false;   // older hits were left out for the limit
};

// The text a pattern is matched against in place of a line's own (the line as a reader will be
// shown it); the kept texts stay the lines' own.
using LineView = std::function<std::string(std::string_view line)>;

// Walks every line in [start, end), the unfinished last one included, and keeps the newest
// `limit` matching lines with up to `context` lines before and after each.
zarv_base::Result<Matches> newest_matches(const zarv_store::LogReader& reader, uint64_t start, uint64_t end,
                                          const re2::RE2& pattern, uint64_t limit, uint64_t context,
                                          const LineView& view = {});

// The same, reading the recording in blocks of `block` bytes (tests use small ones).
zarv_base::Result<Matches> newest_matches_in_blocks(const zarv_store::LogReader& reader, uint64_t start, uint64_t end,
                                                    const re2::RE2& pattern, uint64_t limit, uint64_t context,
                                                    size_t block, const LineView& view = {});

// The agent log search: from `from` but no earlier than 256 MiB before the head, up to the
// head, with the limit raised to at least 1 and capped at 100 and the context capped at 10.
zarv_base::Result<Matches> search_log(const zarv_store::LogReader& reader, uint64_t from, const re2::RE2& pattern,
                                      uint64_t limit, uint64_t context, const LineView& view = {});

// Whether searching many lines at once (each followed by "\n") for "(?m)" and the pattern
// finds every line that a search of each line alone finds: not when the pattern anchors at
// the whole text or turns multi-line mode off. A line found so is a candidate only: it
// matches when the pattern finds it alone.
bool multiline_safe(std::string_view pattern);

// A line text cut for keeping: at most 16,384 bytes on a character boundary, plus "…".
std::string cut_hit_text(std::string text);

}  // namespace zarv_text
