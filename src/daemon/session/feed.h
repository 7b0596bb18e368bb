#pragma once
// The pure steps of feeding a console from a port's recording: where to start when the console
// is far behind, how much to read at once, what to say about bytes that are gone, and when to
// stop until the next status change.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace zarv_daemon::session {

inline constexpr uint64_t MAX_CHUNK = 65536;
inline constexpr uint64_t MAX_BEHIND = 8ull << 20;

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

// How long a console waits after it was sent a chunk before it reads the next one, with
// `consoles` watching the port. Each console gets at most one chunk per wait, so a flood
// reaches the consoles in big reads and their share of the daemon's one io thread stays about
// the same however many watch: reading and recording the device never wait on them. A console
// that fell 8 MiB behind skips ahead (announced). Output after a quiet spell goes out at once,
// and a console alone on its port is fed without a wait.
std::chrono::milliseconds feed_gap(uint64_t consoles);

}  // namespace zarv_daemon::session
