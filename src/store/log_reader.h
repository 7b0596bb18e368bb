#pragma once
// Stateless reader of a port recording. Every call lists the segments anew and opens, reads
// and closes what it needs, so it runs in any thread or process beside the live writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/event.h"
#include "store/segment.h"

namespace zarv_store {

using zarv_base::Result;

// Bytes read from a recording and the cursor of the first of them (which may be later than
// the cursor asked for, when older bytes are no longer kept).
struct Chunk {
  std::string bytes;
  uint64_t start = 0;
};

inline constexpr uint64_t READ_MAX = 1ull << 20;
inline constexpr uint64_t TAIL_LOOKBACK = 2ull << 20;
inline constexpr uint64_t TAIL_STEP = 64ull << 10;

class LogReader {
 public:
  explicit LogReader(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // Segments sorted by start; a missing directory has none.
  Result<std::vector<Segment>> segments() const;
  // The end of the newest segment (0 without segments).
  Result<uint64_t> head() const;
  // At most `max` bytes (and at most 1 MiB) from one segment, starting at `from` or at the
  // next kept byte after it.
  Result<Chunk> read(uint64_t from, uint64_t max) const;
  // The kept bytes from `from` (or the next kept byte) towards `to`, contiguous: it stops
  // early at a hole. No cap of its own: callers bound the range.
  Result<Chunk> read_range(uint64_t from, uint64_t to) const;
  Result<std::optional<unsigned char>> byte_at(uint64_t cursor) const;
  // The cursor where the last `n` lines begin, looking back at most 2 MiB.
  Result<uint64_t> tail_lines(uint32_t n) const;
  // Index records with from <= cursor < to that point at visible data, sorted by cursor.
  Result<std::vector<IndexRecord>> index(uint64_t from, uint64_t to) const;
  // The first indexed cursor whose time is at least `time`, or the head.
  Result<uint64_t> cursor_at(int64_t time) const;
  // The journal, oldest first; with a limit only the newest `limit` events, within 16 MiB
  // of journal text. Damaged, oversized and foreign lines are skipped.
  Result<std::vector<Event>> read_events(std::optional<size_t> limit = std::nullopt) const;

 private:
  Result<std::vector<Segment>> list_segments(bool& vanished) const;

  std::filesystem::path dir_;
};

}  // namespace zarv_store
