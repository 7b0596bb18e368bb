/*
 * Keeps the newest stretch of a byte stream in a deque of blocks laid end to end, from cursor low_
 * up to high_. append fills the last block, then trims from the front against the window's cap and
 * a budget shared between windows. read copies nothing: it returns a view with shared ownership of
 * its block. A mutex guards each window; the budget's counter is atomic because windows change it
 * under different mutexes.
 */
#include "store/live_tail.h"

#include <algorithm>
#include <cstring>

namespace zarv_store {

namespace {

// Small chunks (keystroke echoes) share blocks of this size, so the window costs about what
// it holds and a read usually finds up to a whole data frame in one stretch.
constexpr uint64_t BLOCK = 64ull << 10;

}  // namespace

// Bytes are only ever added past `size`; what a reader was shown never changes.
struct LiveTail::Block {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t capacity = 0;
  std::unique_ptr<char[]> data;
};

std::shared_ptr<TailBudget> TailBudget::process() {
  static const std::shared_ptr<TailBudget> budget = std::make_shared<TailBudget>(TAIL_TOTAL);
  return budget;
}

LiveTail::LiveTail(uint64_t cap, uint64_t floor, std::shared_ptr<TailBudget> budget)
    : cap_(cap), floor_(std::min(floor, cap)), budget_(std::move(budget)) {}

LiveTail::~LiveTail() { clear(high_); }

// Needs mutex_ held and at least one block. A slice still held by a reader keeps the block's
// memory alive, though neither count includes it any more.
void LiveTail::drop_front_locked() {
  held_ -= blocks_.front()->capacity;
  budget_->held -= blocks_.front()->capacity;
  blocks_.pop_front();
  if (!blocks_.empty()) low_ = std::max(low_, blocks_.front()->start);
  else low_ = high_;
}

// Over the shared budget, a window gives up only its own blocks, and only while it holds more than
// floor_.
void LiveTail::trim_locked() {
  // The newest block stays: it is where the head is.
  while (blocks_.size() > 1 && (held_ > cap_ || (budget_->held.load() > budget_->cap && held_ > floor_)))
    drop_front_locked();
}

void LiveTail::clear(uint64_t cursor) {
  std::lock_guard lock(mutex_);
  while (!blocks_.empty()) drop_front_locked();
  low_ = high_ = cursor;
}

void LiveTail::append(uint64_t cursor, std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mutex_);
  if (cursor != high_ || blocks_.empty()) {
    while (!blocks_.empty()) drop_front_locked();
    low_ = high_ = cursor;
  }
  while (!bytes.empty()) {
    Block* last = blocks_.empty() ? nullptr : blocks_.back().get();
    if (!last || last->size == last->capacity) {
      auto b = std::make_shared<Block>();
      b->start = high_;
      // With 10 KiB free and 100 KiB to add, the first pass fills the 10 KiB and the second makes
      // a block of 90 KiB, full at once.
      b->capacity = std::max<uint64_t>(BLOCK, bytes.size());
      b->data.reset(new char[b->capacity]);
      held_ += b->capacity;
      budget_->held += b->capacity;
      blocks_.push_back(std::move(b));
      last = blocks_.back().get();
    }
    size_t n = std::min<uint64_t>(last->capacity - last->size, bytes.size());
    std::memcpy(last->data.get() + last->size, bytes.data(), n);
    last->size += n;
    high_ += n;
    bytes.remove_prefix(n);
  }
  trim_locked();
}

void LiveTail::forget_below(uint64_t cursor) {
  std::lock_guard lock(mutex_);
  if (cursor <= low_) return;
  if (cursor >= high_) {
    while (!blocks_.empty()) drop_front_locked();
    low_ = high_ = std::max(high_, cursor);
    return;
  }
  while (!blocks_.empty() && blocks_.front()->start + blocks_.front()->size <= cursor) drop_front_locked();
  // This may fall inside the front block, whose earlier bytes stay in memory and counted, but read
  // refuses them.
  low_ = cursor;
}

std::optional<TailSlice> LiveTail::read(uint64_t from, uint64_t to, uint64_t max) const {
  std::lock_guard lock(mutex_);
  if (from < low_ || from >= high_ || from >= to || max == 0) return std::nullopt;
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), from,
                             [](uint64_t c, const std::shared_ptr<Block>& b) { return c < b->start; });
  if (it == blocks_.begin()) return std::nullopt;
  const std::shared_ptr<Block>& b = *std::prev(it);
  // Limiting max to UINT64_MAX - from keeps the sum from wrapping. A slice also ends with its
  // block: with full blocks at 0 and 65536, asking for 100 bytes from 65500 gives 36.
  uint64_t end = std::min({b->start + b->size, to, from + std::min(max, UINT64_MAX - from)});
  if (end <= from) return std::nullopt;
  return TailSlice{b, std::string_view(b->data.get() + (from - b->start), end - from), from};
}

bool LiveTail::holds(uint64_t cursor) const {
  std::lock_guard lock(mutex_);
  // high_ is included although read returns nothing there: a reader that has caught up waits at
  // that cursor.
  return cursor >= low_ && cursor <= high_;
}

uint64_t LiveTail::low() const {
  std::lock_guard lock(mutex_);
  return low_;
}

uint64_t LiveTail::high() const {
  std::lock_guard lock(mutex_);
  return high_;
}

uint64_t LiveTail::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zarv_store
