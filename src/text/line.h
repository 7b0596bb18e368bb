#pragma once
// Console output shaped into lines: incrementally, chunk by chunk, and over a range of a
// port's recording.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/log_reader.h"
#include "text/stripper.h"

namespace zarv_text {

using zarv_store::IndexRecord;

// One printed line.
struct Line {
  uint64_t cursor = 0;          // first byte of the line (of the whole line, when it was cut)
  std::optional<int64_t> time;  // of the last index record at or before `cursor`
  std::string text;             // as displayed, valid UTF-8, without its newline
  bool complete = false;        // ended with a newline
  bool operator==(const Line&) const = default;
};

inline constexpr size_t SHAPER_SLICE = 32768;
inline constexpr size_t SHAPER_PENDING_MAX = 65536;
inline constexpr size_t SHAPER_KEEP = 32768;
inline constexpr std::string_view TRUNCATION_MARK = "[… line truncated …] ";
// Pieces in which ranges of a recording are read.
inline constexpr uint64_t RANGE_PIECE = 262144;

// The time of the last index record at or before `cursor` (records sorted by cursor).
std::optional<int64_t> time_at(std::span<const IndexRecord> index, uint64_t cursor);

// Completed lines written one after another, each followed by "\n" (a shaped text never
// holds one), so that many lines can be searched at once. `starts` maps text offsets to
// cursors: a line starting at offset o has the cursor c + (o - offset) of the last start
// {offset, c} at or before o.
struct LineText {
  struct Start {
    size_t offset = 0;
    uint64_t cursor = 0;
  };
  std::string text;
  std::vector<Start> starts;

  void clear() {
    text.clear();
    starts.clear();
  }
  uint64_t cursor_at(size_t offset) const;
  // Notes that a line with this cursor starts at the end of the text.
  void begin_line(uint64_t cursor);
};

class LineShaper {
 public:
  explicit LineShaper(uint64_t start = 0) : start_(start), next_(start) {}
  // A shaper at a line start where the escape parser is in `state`.
  LineShaper(uint64_t start, Stripper::State state) : start_(start), next_(start), state_(state) {}

  // Feeds a chunk; appends every line it completes.
  void push(std::string_view bytes, std::span<const IndexRecord> index, std::vector<Line>& out);
  // The same, writing completed lines into `out` (times are left to the caller).
  void push_text(std::string_view bytes, LineText& out);
  // Appends the unfinished line, if any, with `complete` false; the shaper is unchanged.
  void finish(std::span<const IndexRecord> index, std::vector<Line>& out) const;
  // The unfinished line as displayed, or nullopt when nothing is pending.
  std::optional<std::string> partial_text() const;

  uint64_t start() const { return start_; }
  uint64_t next() const { return next_; }
  bool cut() const { return cut_; }
  Stripper::State state() const { return state_.state(); }
  size_t pending_size() const { return pending_.size(); }

 private:
  std::string shaped(std::string_view raw, Stripper& s) const;
  template <class Emit>
  void feed(std::string_view bytes, bool clean_runs, Emit&& emit);

  std::string pending_;
  uint64_t start_ = 0;
  uint64_t next_ = 0;
  bool cut_ = false;
  Stripper state_;
  mutable std::string scratch_;
};

// The end of the longest run of whole lines at the start of `bytes` that a terminal shows
// unchanged (printable ASCII, TAB, valid UTF-8; no escape or control byte), each at most
// `max_line` bytes with its newline; 0 when there is none.
size_t clean_run(std::string_view bytes, size_t max_line = SHAPER_PENDING_MAX);

// Every line of the recording in [from, to), the unfinished last one included.
zarv_base::Result<std::vector<Line>> lines(const zarv_store::LogReader& reader, uint64_t from, uint64_t to);

// The same walk, streaming: `visit` sees each line in order while memory stays bounded by
// one piece. An error stops the walk; lines already visited stay visited.
zarv_base::Status each_line(const zarv_store::LogReader& reader, uint64_t from, uint64_t to,
                            const std::function<void(Line&)>& visit);

}  // namespace zarv_text
