#pragma once
// The pure steps of feeding a console from a port's recording: where to start when the console
// is far behind, how much to read at once, what to say about bytes that are gone, and when to
// stop until the next status change.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "store/live_tail.h"
#include "store/log_reader.h"

namespace zarv_daemon::session {

inline constexpr uint64_t MAX_CHUNK = 65536;
inline constexpr uint64_t MAX_BEHIND = 8ull << 20;
// Output sent to a console in one write at most: a few frames, so a console far behind still
// answers its client between writes.
inline constexpr uint64_t MAX_BATCH = 4 * MAX_CHUNK;

// What the consoles of one port are sent together at most: bytes per second, and the burst
// they may take at once. Each byte sent costs the daemon's one io thread a copy per console,
// so without a bound a flood watched by many consoles slows its own recording. The default
// is far above what anyone reads or any serial line carries (64 consoles each get 2 MiB/s;
// a 12 Mbaud line is 1.5 MB/s): it binds only when a device floods faster than that, and then
// the recording comes first.
struct FanOut {
  uint64_t rate = 128ull << 20;  // 0: no bound
  uint64_t burst = 8ull << 20;
};

struct FeedStep {
  std::optional<std::pair<uint64_t, uint64_t>> skipped;  // a `skipped` reply: from, to
  bool send = false;   // the chunk just read goes out as one data frame
  uint64_t cursor = 0; // the console's position after this step
  uint64_t want = 0;   // bytes to read next at `cursor`; 0: wait for the next status change
  bool operator==(const FeedStep&) const = default;
};

// The first step towards `head`: a console more than 8 MiB behind jumps to 64 KiB before the
// head (announced as skipped), so a slow console never replays a flood.
FeedStep first_feed_step(uint64_t cursor, uint64_t head);
// The step after a read at `cursor` returned `chunk_len` bytes starting at `chunk_start`:
// bytes below the chunk's start were rotated away (skipped); an empty chunk means nothing is
// readable yet; reads are at most 64 KiB, so each data frame is too.
FeedStep next_feed_step(uint64_t cursor, uint64_t head, uint64_t chunk_start, uint64_t chunk_len);

// How long a console catching up on its backlog waits after it was sent a chunk from the
// files before it reads the next one, with `consoles` watching the port. Such a console gets
// at most one chunk per wait, so the backlog of many consoles reaches them in big reads and
// their share of the daemon's one io thread and of the disk stays about the same however many
// watch. A console alone on its port is fed without a wait.
std::chrono::milliseconds feed_gap(uint64_t consoles);

// Feeds one console from a port's recording. A console at or near the head is fed from the
// port's live tail in memory: everything up to the head at once, never paced by how many
// watch. One behind (its next byte is older than the window holds) reads the files, one chunk
// per turn, paced by feed_gap; one more than 8 MiB behind skips ahead. The console sees the
// same bytes, cursors and `skipped` notices either way.
//
// A console's share of the port's FanOut is its rate divided among the consoles watching.
// A turn that begins within the console's share sends one write's worth (MAX_BATCH), and more
// while the console stays within its share; once it has been sent more than its share it waits
// until it has earned more. If the port went on
// flooding meanwhile, it resumes at the newest MAX_BATCH bytes, announcing what it skipped: a
// flood faster than the share reaches it in slices, one write each, instead of slowing the
// recording.
class Feeder {
 public:
  using Clock = std::chrono::steady_clock;

  struct Skipped {
    uint64_t from = 0, to = 0;
    bool shared = false;  // held back for its share of the port's FanOut, not fallen behind
  };
  // One data frame: `bytes` at `position`, valid while `owner` is held.
  struct Data {
    uint64_t position = 0;
    std::string_view bytes;
    std::shared_ptr<const void> owner;
  };
  // Read the files: at most `want` bytes at `from`, then hand the chunk to read_done.
  struct Disk {
    uint64_t from = 0, want = 0;
  };
  // This turn is over; `more`: bytes below the head wait for the console's next turn.
  struct Done {
    bool more = false;
  };
  using Step = std::variant<Skipped, Data, Disk, Done>;

  Feeder(uint64_t cursor, std::shared_ptr<const zarv_store::LiveTail> tail, FanOut fan_out = {})
      : cursor_(cursor), tail_(std::move(tail)), fan_out_(fan_out) {}

  // A turn towards `head` (the head the port has published), with `consoles` watching the port.
  void begin(uint64_t head, uint64_t consoles = 1);
  // The next thing to do in this turn; after Done, begin a new turn.
  Step step(Clock::time_point now);
  // The chunk read for a Disk step.
  void read_done(zarv_store::Chunk chunk);

  uint64_t cursor() const { return cursor_; }
  // Whether the console's next byte is in memory (or it is at the head).
  bool live() const { return tail_ && tail_->holds(cursor_); }
  // When the console may have its next turn; nothing: at once. Only a console behind waits, or
  // one that has been sent its share of a flood.
  std::optional<Clock::time_point> due(uint64_t consoles) const;

 private:
  // Adds what the console earned since the last turn; whether it may be sent more now.
  bool may_send(Clock::time_point now);
  // Waits until it has earned a byte again.
  void hold(Clock::time_point now);
  // Bytes per second this console may be sent.
  long double share() const;
  uint64_t cursor_;
  std::shared_ptr<const zarv_store::LiveTail> tail_;
  uint64_t head_ = 0;
  bool first_ = false;      // the 8 MiB check of this turn is still to do
  bool from_disk_ = false;  // this turn sent a chunk from the files
  std::optional<zarv_store::Chunk> pending_;
  std::shared_ptr<std::string> last_;  // the chunk from the files being sent
  std::optional<Clock::time_point> fed_at_;  // when the last chunk from the files went out
  // The console's share of the port's fan-out: bytes it may still be sent (below zero: owed),
  // when that was last reckoned, and, while it waits for more, when it has earned some.
  FanOut fan_out_;
  uint64_t consoles_ = 1;
  int64_t allowance_ = 0;  // a full burst at its first reckoning
  std::optional<Clock::time_point> reckoned_;
  std::optional<Clock::time_point> held_until_;
  uint64_t held_at_ = 0;  // the head when it began that wait
  bool resumed_ = false;  // this turn follows a wait for its share
  bool allowed_ = false;  // this turn began within the share
  uint64_t turn_sent_ = 0;  // bytes from memory this turn
};

}  // namespace zarv_daemon::session
