#include "daemon/session/feed.h"

#include <algorithm>

namespace zarv_daemon::session {

namespace {

uint64_t to_read(uint64_t cursor, uint64_t head) { return cursor < head ? std::min(head - cursor, MAX_CHUNK) : 0; }

}  // namespace

FeedStep first_feed_step(uint64_t cursor, uint64_t head) {
  FeedStep s;
  s.cursor = cursor;
  if (head > cursor && head - cursor > MAX_BEHIND) {
    s.skipped = {cursor, head - MAX_CHUNK};
    s.cursor = head - MAX_CHUNK;
  }
  s.want = to_read(s.cursor, head);
  return s;
}

FeedStep next_feed_step(uint64_t cursor, uint64_t head, uint64_t chunk_start, uint64_t chunk_len) {
  FeedStep s;
  s.cursor = cursor;
  if (chunk_start > cursor) {
    s.skipped = {cursor, chunk_start};
    s.cursor = chunk_start;
  }
  // Nothing readable below the head yet: wait for the next status change, never spin.
  if (chunk_len == 0) return s;
  s.send = true;
  s.cursor = chunk_start + chunk_len;
  s.want = to_read(s.cursor, head);
  return s;
}

std::chrono::milliseconds feed_gap(uint64_t consoles) {
  constexpr uint64_t PER_OTHER_CONSOLE_MS = 4;
  constexpr uint64_t MAX_MS = 1000;
  // A lone console is fed back to back; each further console adds a slot.
  uint64_t others = consoles > 1 ? consoles - 1 : 0;
  return std::chrono::milliseconds(std::min(others * PER_OTHER_CONSOLE_MS, MAX_MS));
}

}  // namespace zarv_daemon::session
