/*
 * Converts segment starts, journal numbers and index records to their stored form and back,
 * keeping no state and touching no files.
 */
#include "store/segment.h"

#include <cstring>

#include "base/digits.h"
#include "base/fmt.h"

namespace zarv_store {

// Twenty digits fit the largest uint64_t, so sorting names as text also sorts them by cursor.
std::string segment_raw_name(uint64_t start) { return fmt::format("seg-{:020}.raw", start); }
std::string segment_idx_name(uint64_t start) { return fmt::format("seg-{:020}.idx", start); }

std::optional<uint64_t> parse_segment_name(std::string_view name) {
  // Exactly "seg-", 20 decimal digits, ".raw": anything else would not read back the same.
  if (name.size() != 28 || !name.starts_with("seg-") || !name.ends_with(".raw")) return std::nullopt;
  return zarv_base::digits_value<uint64_t>(name.substr(4, 20));
}

std::string journal_name(uint64_t n) { return n == 0 ? std::string(EVENTS_FILE) : fmt::format("events-{}.jsonl", n); }

std::optional<uint64_t> parse_journal_name(std::string_view name) {
  if (name == EVENTS_FILE) return 0;
  constexpr std::string_view PREFIX = "events-", SUFFIX = ".jsonl";
  // The `<=` demands at least one digit, making `digits[0]` below valid: "events-.jsonl" has
  // exactly 7 + 6 characters and stops here.
  if (name.size() <= PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX))
    return std::nullopt;
  std::string_view digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  // No leading zero, no sign: one name per number, up to the largest the writer names.
  if (digits.size() > 20 || digits[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, which would wrap: after 1844674407370955161 a final 5 gives
    // UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void encode_record(const IndexRecord& r, char out[INDEX_RECORD_SIZE]) {
  uint64_t t = static_cast<uint64_t>(r.time);
  for (int i = 0; i < 8; ++i) {
    // Shifting makes the layout independent of host byte order: cursor 0x0102 is stored as 02 01,
    // then six zeros.
    out[i] = static_cast<char>((r.cursor >> (8 * i)) & 0xff);
    out[8 + i] = static_cast<char>((t >> (8 * i)) & 0xff);
  }
}

IndexRecord decode_record(const char in[INDEX_RECORD_SIZE]) {
  uint64_t c = 0, t = 0;
  for (int i = 7; i >= 0; --i) {
    // Without the unsigned cast, a byte from 0x80 up could sign-extend where char is signed and
    // overwrite the higher bytes already gathered.
    c = (c << 8) | static_cast<unsigned char>(in[i]);
    t = (t << 8) | static_cast<unsigned char>(in[8 + i]);
  }
  return IndexRecord{c, static_cast<int64_t>(t)};
}

}  // namespace zarv_store
