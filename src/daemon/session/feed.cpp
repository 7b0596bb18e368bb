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

void Feeder::begin(uint64_t head, uint64_t consoles) {
  head_ = head;
  consoles_ = std::max<uint64_t>(consoles, 1);
  resumed_ = held_until_.has_value();
  allowed_ = false;
  turn_sent_ = 0;
  held_until_.reset();
  first_ = true;
  from_disk_ = false;
  pending_.reset();
}

Feeder::Step Feeder::step(Clock::time_point now) {
  if (first_) {
    first_ = false;
    FeedStep s = first_feed_step(cursor_, head_);
    cursor_ = s.cursor;
    // Behind by more than a turn may catch up: after a hold for its share, that is the cause.
    if (s.skipped) return Skipped{s.skipped->first, s.skipped->second, resumed_};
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
  // Held back for its share while the port went on flooding: what it has not been sent is
  // skipped but for the newest bytes, so a console never works through a flood slower than
  // it is recorded. One catching up on a backlog while the port is quiet just goes on.
  if (resumed_) {
    resumed_ = false;
    if (head_ - held_at_ > MAX_BATCH && head_ - cursor_ > MAX_BATCH) {
      uint64_t from = cursor_;
      cursor_ = head_ - MAX_BATCH;
      return Skipped{from, cursor_, true};
    }
  }
  if (tail_ && tail_->holds(cursor_)) {
    // A turn begun within the share sends at least one write's worth, and more while the
    // console is still within its share.
    if (!allowed_) {
      if (!may_send(now)) return Done{true};
      allowed_ = true;
    } else if (fan_out_.rate != 0 && turn_sent_ >= MAX_BATCH && allowance_ <= 0) {
      hold(now);
      return Done{true};
    }
    if (auto slice = tail_->read(cursor_, head_, MAX_CHUNK)) {
      cursor_ = slice->start + slice->bytes.size();
      allowance_ -= static_cast<int64_t>(slice->bytes.size());
      turn_sent_ += slice->bytes.size();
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

bool Feeder::may_send(Clock::time_point now) {
  if (fan_out_.rate == 0) return true;
  const auto burst = static_cast<int64_t>(std::max(fan_out_.burst / consoles_, MAX_CHUNK));
  if (!reckoned_) {
    allowance_ = burst;
  } else if (now > *reckoned_) {
    auto seconds = std::chrono::duration<long double>(now - *reckoned_).count();
    auto earned = static_cast<long double>(allowance_) + share() * seconds;
    allowance_ = earned >= static_cast<long double>(burst) ? burst : static_cast<int64_t>(earned);
  }
  reckoned_ = now;
  if (allowance_ > 0) return true;
  hold(now);
  return false;
}

void Feeder::hold(Clock::time_point now) {
  // Owed: it waits until the debt is paid and a byte earned.
  auto wait = std::chrono::duration<long double>(static_cast<long double>(1 - allowance_) / share());
  held_until_ = now + std::chrono::ceil<Clock::duration>(wait);
  held_at_ = head_;
}

long double Feeder::share() const {
  return static_cast<long double>(fan_out_.rate) / static_cast<long double>(consoles_);
}

std::optional<Feeder::Clock::time_point> Feeder::due(uint64_t consoles) const {
  if (held_until_) return held_until_;
  if (!fed_at_ || live()) return std::nullopt;
  return *fed_at_ + feed_gap(consoles);
}

}  // namespace zarv_daemon::session
