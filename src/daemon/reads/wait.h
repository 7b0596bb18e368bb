#pragma once
// What a `wait` has read so far without a match, one pass over newly read lines, and where
// those lines come from.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/regex.h"
#include "store/live_tail.h"
#include "text/line.h"
#include "text/render.h"
#include "text/search.h"

namespace zarv_daemon::agent {

class WaitHistory {
 public:
  explicit WaitHistory(uint64_t pos) : pos_(pos) {}

  struct Match {
    std::string line;
    uint64_t at = 0;
    uint64_t next = 0;
  };
  // Lines shaped once and shared by every wait that read them, with what the lines before
  // each cost together (`cost[i]`: lines 0 to i-1, each its length plus one).
  struct Lines {
    std::vector<zarv_text::Line> lines;
    std::vector<uint64_t> cost;
    std::optional<uint64_t> unfinished;  // the cursor of the first line without its newline
    explicit Lines(std::vector<zarv_text::Line> ls);
  };
  using Shared = std::shared_ptr<const Lines>;

  // The lines of [pos, head), read again from the first line that was unfinished last time.
  // With a match the history ends at the matching line; without one every line is kept, each
  // once in its latest form, the position moves to the first unfinished line (or `head`), and
  // the history is cut back to its newest 512 KiB once it passes 1 MiB.
  std::optional<Match> pass(std::vector<zarv_text::Line> lines, uint64_t head, const re2::RE2& re,
                            const zarv_text::LineView& view);
  // The same pass when the caller has searched the lines: `first` is the index of the first
  // matching line, if any. The history keeps the lines it takes without copying them.
  std::optional<Match> pass_found(const Shared& lines, uint64_t head, std::optional<size_t> first);

  uint64_t pos() const { return pos_; }
  std::vector<zarv_text::Line> lines() const;
  // The reply text: the first and last lines within the budget, the gap marked.
  std::pair<std::string, std::optional<zarv_text::Omission>> render(uint64_t budget) const;

 private:
  // Lines [begin, end) of a shared pass.
  struct Piece {
    Shared lines;
    size_t begin = 0, end = 0;
  };
  void cut();

  uint64_t pos_;
  std::deque<Piece> pieces_;
  uint64_t bytes_ = 0;  // each line's length plus one
};

// Where a wait's lines come from: the port's live tail in memory for what it holds, the
// recording's files for the rest (a wait that starts further back than the tail holds, or
// bytes the tail no longer or not yet holds).
struct WaitSource {
  std::filesystem::path dir;
  std::shared_ptr<const zarv_store::LiveTail> tail;  // may be empty: the files only
};

// The lines of [from, to), the unfinished last one included, as a wait tests them: the same
// lines whichever source serves them, without times (a wait's replies show none).
zarv_base::Result<std::vector<zarv_text::Line>> wait_lines(const WaitSource& source, uint64_t from, uint64_t to);

}  // namespace zarv_daemon::agent
