/*
 * Spots output that repeats itself with a short period while arriving faster than the line rate
 * allows, and says how many leading bytes of each chunk to drop. phantom() counts bytes in a time
 * window and searches for a period only once the window is over its allowance. Enough repeated
 * bytes lock that period, and later chunks are then compared with it directly. Drops add up until
 * take_report() hands them out.
 */
#include "daemon/actor/replay.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv_daemon::replay {

namespace {

// The byte `k` back of chunk byte `i`: in the chunk, else in the history.
unsigned char back(std::string_view chunk, const std::string& history, size_t i, size_t k) {
  // With i < k the history must hold at least k - i bytes. For a history "abcd", k = 4 and i = 1,
  // the index is 4 - 4 + 1 = 1, which is 'b'.
  if (i >= k) return static_cast<unsigned char>(chunk[i - k]);
  return static_cast<unsigned char>(history[history.size() - k + i]);
}

// Leading bytes of the chunk equal to their byte `p` back (needs history of at least p).
uint64_t matching(std::string_view chunk, const std::string& history, size_t p) {
  // Past the first p bytes the chunk is compared with itself, so the count can exceed p. History
  // "abcd" and chunk "abcdabcX" with p = 4 give 7.
  size_t i = 0;
  while (i < chunk.size() && static_cast<unsigned char>(chunk[i]) == back(chunk, history, i, p)) ++i;
  return i;
}

}  // namespace

std::string Report::describe() const {
  std::string text = zarv_base::lossy_utf8(sample);
  text = std::string(zarv_base::trim_end(text));
  text = std::string(zarv_base::cut_at_chars(text, 60));
  return fmt::format(
      "the adapter's driver repeated {} for {:.1f} s, faster than the line can carry; Zarv dropped {} bytes of "
      "copies",
      zarv_base::debug_quote(text), seconds, dropped);
}

uint64_t Replays::phantom(std::string_view chunk, int64_t now, uint32_t rate) {
  const uint64_t len = chunk.size();
  if (rate == 0) {
    locked = false;
    candidate_open = false;
    last_time = 0;
    return 0;
  }
  uint64_t result = 0;
  bool report = false;
  int64_t prev = last_time;
  last_time = now;
  // The chunk that opens a window is neither counted nor searched. A clock that steps back also
  // opens a new one.
  if (prev == 0 || now < prev || now - prev > WINDOW_GAP_NS) {
    window_start = now;
    window_bytes = 0;
    locked = false;
    candidate_open = false;
  } else {
    window_bytes += len;
    double elapsed = static_cast<double>(std::max<int64_t>(now - window_start, 0));
    // At 11520 bytes per second, half a second allows 5760 + 8192 = 13952 bytes.
    double allowance = static_cast<double>(rate) * elapsed / 1e9 + SLACK;
    bool search = true;
    if (static_cast<double>(window_bytes) <= allowance && !locked) {
      candidate_open = false;
      search = false;
    }
    if (search && locked && history.size() >= period && len > 0) {
      uint64_t m = matching(chunk, history, period);
      if (m != 0) {
        result = m;
        report = true;
        search = false;
      }
    }
    if (search) {
      if (len == 0) {
        candidate_open = false;
      } else {
        uint64_t best_p = 0, best_m = 0;
        for (uint64_t p = MIN_PERIOD; p <= MAX_PERIOD; ++p) {
          if (p > history.size()) break;
          uint64_t m = matching(chunk, history, p);
          // At least one whole period must repeat. The strict comparison keeps the shortest period
          // on a tie: repeated "abcd" also matches at 8, but 4 wins.
          if (m >= p && m > best_m) {
            best_m = m;
            best_p = p;
          }
        }
        if (best_p == 0) {
          candidate_open = false;
        } else {
          // Matches add up across chunks only at the same period and when the previous chunk
          // matched to its end. Two 40-byte chunks give 40, then 80, which locks. Only the second
          // is dropped, as the first was already let through.
          uint64_t carried = (candidate_open && candidate_period == best_p) ? candidate_bytes : 0;
          uint64_t total = carried + best_m;
          if (total < LOCK_BYTES) {
            candidate_open = best_m == len;
            candidate_period = best_p;
            candidate_bytes = total;
          } else {
            locked = true;
            period = best_p;
            candidate_open = false;
            result = best_m;
            report = true;
          }
        }
      }
    }
  }
  if (report) {
    if (dropped == 0) {
      first_drop = now;
      sample = std::string(chunk.substr(0, std::min(period, result)));
    }
    dropped += result;
    last_drop = now;
  }
  if (result < len) locked = false;
  // Dropped bytes go in too, so that the next chunk lines up with the period.
  history.append(chunk);
  if (history.size() > HISTORY) history.erase(0, history.size() - HISTORY);
  return result;
}

std::optional<Report> Replays::take_report(bool force) {
  // Without `force` a report waits until the lock ends, so one replay gives one report.
  if (dropped == 0 || (!force && locked)) return std::nullopt;
  Report r;
  r.sample = std::move(sample);
  r.dropped = dropped;
  r.seconds = static_cast<double>(std::max<int64_t>(last_drop - first_drop, 0)) / 1e9;
  sample.clear();
  dropped = 0;
  return r;
}

}  // namespace zarv_daemon::replay
