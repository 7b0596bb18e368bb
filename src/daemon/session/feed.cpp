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

namespace zarv_daemon::session {

void Feeder::begin(uint64_t head) {
  head_ = head;
  first_ = true;
  from_disk_ = false;
  pending_.reset();
}

Feeder::Step Feeder::step(Clock::time_point now) {
  if (first_) {
    first_ = false;
    FeedStep s = first_feed_step(cursor_, head_);
    cursor_ = s.cursor;
    if (s.skipped) return Skipped{s.skipped->first, s.skipped->second};
  }
  if (pending_) {
    FeedStep s = next_feed_step(cursor_, head_, pending_->start, pending_->bytes.size());
    if (s.skipped && cursor_ < s.skipped->second) {
      cursor_ = s.skipped->second;
      return Skipped{s.skipped->first, s.skipped->second};
    }
    cursor_ = s.cursor;
    auto chunk = std::move(*pending_);
    pending_.reset();
    // Nothing readable below the head yet: wait for the next status change, never spin.
    if (!s.send) return Done{false};
    from_disk_ = true;
    fed_at_ = now;
    last_ = std::make_shared<std::string>(std::move(chunk.bytes));
    return Data{chunk.start, *last_, last_};
  }
  if (cursor_ >= head_) return Done{false};
  if (tail_) {
    if (auto slice = tail_->read(cursor_, head_, MAX_CHUNK)) {
      cursor_ = slice->start + slice->bytes.size();
      fed_at_.reset();
      return Data{slice->start, slice->bytes, std::move(slice->owner)};
    }
  }
  // From the files, one chunk per turn.
  if (from_disk_) return Done{true};
  return Disk{cursor_, std::min(head_ - cursor_, MAX_CHUNK)};
}

void Feeder::read_done(zarv_store::Chunk chunk) {
  // A read moved up past rotated bytes may reach beyond the head this turn is for: the rest
  // goes out in a later turn, so a console is never shown more than the port has published.
  if (chunk.start >= head_) chunk.bytes.clear();
  else if (chunk.bytes.size() > head_ - chunk.start) chunk.bytes.resize(static_cast<size_t>(head_ - chunk.start));
  pending_ = std::move(chunk);
}

std::optional<Feeder::Clock::time_point> Feeder::due(uint64_t consoles) const {
  if (!fed_at_ || live()) return std::nullopt;
  return *fed_at_ + feed_gap(consoles);
}

}  // namespace zarv_daemon::session
