#pragma once
// On-disk layout of a port recording: segment file names and time-index records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarv_store {

// The daemon's limits: 64 MiB segments, 1 GiB kept per port.
inline constexpr uint64_t SEGMENT_LIMIT = 64ull << 20;
inline constexpr uint64_t TOTAL_LIMIT = 1ull << 30;

inline constexpr std::string_view EVENTS_FILE = "events.jsonl";
inline constexpr size_t INDEX_RECORD_SIZE = 16;

// One segment: the cursor of its first byte and the size of its ".raw" file.
struct Segment {
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t end() const { return start + length; }
  bool operator==(const Segment&) const = default;
};

// One time-index record: the byte at `cursor` arrived at `time` (ns since the epoch).
struct IndexRecord {
  uint64_t cursor = 0;
  int64_t time = 0;
  bool operator==(const IndexRecord&) const = default;
};

// "seg-{:020}.raw" and "seg-{:020}.idx".
std::string segment_raw_name(uint64_t start);
std::string segment_idx_name(uint64_t start);
// The start of a ".raw" segment name, only when the name reads back exactly.
std::optional<uint64_t> parse_segment_name(std::string_view name);

// The journal is "events.jsonl", and then "events-1.jsonl", "events-2.jsonl", …: each begun
// when the one before could not be written (a link, a FIFO, a file a copy shares). Readers
// read them in that order.
std::string journal_name(uint64_t n);
// The number of a journal name (0 for "events.jsonl"), only when the name reads back exactly.
std::optional<uint64_t> parse_journal_name(std::string_view name);

// Little-endian 16-byte record encoding.
void encode_record(const IndexRecord& r, char out[INDEX_RECORD_SIZE]);
IndexRecord decode_record(const char in[INDEX_RECORD_SIZE]);

}  // namespace zarv_store
