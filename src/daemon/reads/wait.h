#pragma once
// What a `wait` has read so far without a match, and one pass over newly read lines.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/regex.h"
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
  // The lines of [pos, head), read again from the first line that was unfinished last time.
  // With a match the history ends at the matching line; without one every line is kept, each
  // once in its latest form, the position moves to the first unfinished line (or `head`), and
  // the history is cut back to its newest 512 KiB once it passes 1 MiB.
  std::optional<Match> pass(std::vector<zarv_text::Line> lines, uint64_t head, const re2::RE2& re,
                            const zarv_text::LineView& view);

  uint64_t pos() const { return pos_; }
  const std::vector<zarv_text::Line>& lines() const { return lines_; }
  // The reply text: the first and last lines within the budget, the gap marked.
  std::pair<std::string, std::optional<zarv_text::Omission>> render(uint64_t budget) const;

 private:
  uint64_t pos_;
  std::vector<zarv_text::Line> lines_;
  uint64_t bytes_ = 0;  // each line's length plus one
};

}  // namespace zarv_daemon::agent
