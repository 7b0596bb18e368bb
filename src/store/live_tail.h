#pragma once
// The newest bytes of a recording, kept in memory beside the files: readers at or near the
// head are served from here, so a console that keeps up costs no file system call, and one
// copy of the bytes serves every reader. The window holds the bytes the writer was given,
// contiguous, and never bytes the recording no longer keeps; while writing fails (a full disk)
// it is where the output that could not be recorded still reaches viewers.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace zarv_store {

// Per port: what the window holds at most, and what it keeps even when the process-wide cap
// is reached. All windows of a process together stay near the cap.
inline constexpr uint64_t TAIL_BYTES = 4ull << 20;
inline constexpr uint64_t TAIL_FLOOR = 256ull << 10;
inline constexpr uint64_t TAIL_TOTAL = 256ull << 20;

// The memory held by a set of windows (by default, every window of the process).
struct TailBudget {
  std::atomic<uint64_t> held{0};
  uint64_t cap;
  explicit TailBudget(uint64_t c) : cap(c) {}
  static std::shared_ptr<TailBudget> process();
};

// Bytes of the window starting at `start`; `bytes` stays valid while `owner` is held.
struct TailSlice {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  uint64_t start = 0;
};

class LiveTail {
 public:
  explicit LiveTail(uint64_t cap = TAIL_BYTES, uint64_t floor = TAIL_FLOOR,
                    std::shared_ptr<TailBudget> budget = TailBudget::process());
  LiveTail(const LiveTail&) = delete;
  LiveTail& operator=(const LiveTail&) = delete;
  ~LiveTail();

  // The bytes just recorded at `cursor`. A chunk that does not continue the window (a gap in
  // the recording) starts it anew.
  void append(uint64_t cursor, std::string_view bytes);
  // The recording no longer keeps bytes below `cursor`: neither does the window.
  void forget_below(uint64_t cursor);
  // Holds nothing; the next byte expected is at `cursor` (the head).
  void clear(uint64_t cursor);

  // Up to `max` bytes from `from`, stopping before `to`, all from one stretch of memory.
  // Nothing when `from` is outside the window [low, high) or not below `to`.
  std::optional<TailSlice> read(uint64_t from, uint64_t to, uint64_t max) const;
  // Whether a reader at `cursor` is served from memory (the head included).
  bool holds(uint64_t cursor) const;
  uint64_t low() const;
  uint64_t high() const;
  // Memory held now, in bytes.
  uint64_t held() const;

 private:
  struct Block;
  void drop_front_locked();
  void trim_locked();

  const uint64_t cap_;
  const uint64_t floor_;
  std::shared_ptr<TailBudget> budget_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Block>> blocks_;
  uint64_t low_ = 0;   // first byte held
  uint64_t high_ = 0;  // one past the last byte held
  uint64_t held_ = 0;  // capacity of the blocks held
};

}  // namespace zarv_store
