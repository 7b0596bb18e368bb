#pragma once
// Every port's recording merged by time, as `zarv log --all` prints it. Each port is read in
// bounded chunks and the ports' lines are merged as they come (a line is written once no port
// can still yield an earlier one), so memory stays flat however long the recordings are. A
// line longer than a read is handed over in pieces, one after another, so memory stays flat
// however long a line is too.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/log_reader.h"
#include "text/stripper.h"

namespace zarv::log {

inline constexpr uint64_t MERGE_READ_MAX = 1u << 20;
// How much of a line without its end is gathered before it is handed over in pieces.
inline constexpr uint64_t MERGE_PIECE = 1u << 20;
// How far before a port's start position its time index is consulted for the first line.
inline constexpr uint64_t MERGE_INDEX_LOOKBACK = 1u << 20;

struct MergedLine {
  size_t port = 0;  // index into the merger's ports, which are in name order
  int64_t time = 0;
  uint64_t cursor = 0;
  std::string_view text;  // escapes, backspaces and carriage returns removed, no newline; valid during the call
  // A line longer than a read comes in pieces: only the first shows the time and the name,
  // only the last ends the line. No other line comes between them.
  bool starts = true;
  bool ends = true;
};

class Merger {
 public:
  struct Port {
    std::string name;
    std::filesystem::path dir;
    uint64_t start = 0;
  };
  // `ports` in name order; `now` gives the time of a line that has no index record.
  Merger(std::vector<Port> ports, std::function<int64_t()> now, uint64_t read_max = MERGE_READ_MAX,
         uint64_t piece = MERGE_PIECE);
  ~Merger();

  // Hands over, in time order (equal times in port order, then recording order), every line
  // recorded up to the ports' heads as they are now. With `follow`, a port's unfinished last
  // line waits for the next pass; otherwise it is handed over as it is. A line that grew past
  // a piece without ending goes out piece by piece, following or not, and while it lasts no
  // other line is handed over.
  zarv_base::Status pass(bool follow, const std::function<void(const MergedLine&)>& emit);
  // The same, handing `sink` runs of one port's lines at a time: sink.run(port, first, last,
  // limit) takes the first line and those after it up to time `limit`, and says where it
  // stopped. sink.release() comes before any port reads on, which ends the texts handed over
  // so far. Instantiated in merge.cpp only, for its writers.
  template <class Sink>
  zarv_base::Status merge(bool follow, Sink& sink);

  const std::string& name(size_t port) const;
  // The most bytes of lines any one port held at once, for measuring.
  size_t peak_held_bytes() const { return peak_held_; }

 private:
  struct Feed;
  struct Line;
  zarv_base::Status refill(Feed& f, bool follow);
  // Hands over the line gathered so far: all of it, or (`ends` false) the piece read so far.
  void complete(Feed& f, bool ends = true);

  std::vector<std::unique_ptr<Feed>> feeds_;
  Feed* open_ = nullptr;  // the port whose line was handed over in part: it goes on first
  std::function<int64_t()> now_;
  uint64_t read_max_;
  uint64_t piece_;
  size_t peak_held_ = 0;
};

// The time-ordered output line: "HH:MM:SS.mmm NAME │ TEXT\n" (`clock` is the line's time as
// "HH:MM:SS.mmm"), the time dimmed on a terminal.
std::string merged_line_text(const MergedLine& line, std::string_view clock, const std::string& name, size_t width,
                             bool tty);
// The same appended to `out`, with the name already padded to the column's width.
void append_merged_line(std::string& out, const MergedLine& line, std::string_view clock, std::string_view padded_name,
                        bool tty);

}  // namespace zarv::log
