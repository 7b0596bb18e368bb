#pragma once
// The writer of a port recording: raw bytes in segment files, a sparse time index beside
// each, and the event journal. One writer per directory, owned by one task.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/event.h"
#include "store/files.h"
#include "store/segment.h"

namespace zarv_store {

using zarv_base::Result;
using zarv_base::Status;

// Nanoseconds since the UNIX epoch: 0 before the epoch, saturating at INT64_MAX.
int64_t now_ns();

struct SegmentFiles {
  File raw;
  File idx;
};
// Opens (creating when missing) the data and index files of the segment starting at `start`,
// cutting a trailing partial index record.
Result<SegmentFiles> open_segment(const std::filesystem::path& dir, uint64_t start);

// Every this many bytes the writer asks the kernel to start writing the new data out, so that
// the flush at rotation or sync finds little left to do.
inline constexpr uint64_t WRITEBACK_STEP = 4ull << 20;

// Where a writer's slow file work runs: flushes at rotation and at sync_later, the start of
// writeback, the removal of old segments. It must run the jobs one at a time, in the order
// they were handed over. Empty: each job runs at once, on the writer's thread.
using Background = std::function<void(std::function<void()>)>;

// The writer's jobs handed to its background and not yet finished, and the first failure of
// one that finished.
class BackgroundWork;

class PortLog {
 public:
  // The daemon's limits (64 MiB segments, 1 GiB in all).
  static Result<PortLog> open(const std::filesystem::path& dir) {
    return open_with(dir, SEGMENT_LIMIT, TOTAL_LIMIT);
  }
  // `at_least`: the head must not go below it (the cursors given to output that could not be
  // recorded are not given again): a recording that ends before it goes on in a new segment
  // beginning there.
  static Result<PortLog> open_with(const std::filesystem::path& dir, uint64_t segment_limit,
                                   uint64_t total_limit, uint64_t at_least = 0);
  // A writer that holds no file, for a port whose recording cannot be opened: every append
  // gives the bytes their cursors from `head` on and fails with `why`; nothing is written.
  static PortLog without_files(const std::filesystem::path& dir, std::string why, uint64_t head);

  PortLog(PortLog&&) = default;
  PortLog& operator=(PortLog&&) = default;
  ~PortLog();

  // Hands the slow file work from now on to `background`. What was handed over before stays
  // in order ahead of it.
  void set_background(Background background);

  // Records one chunk that arrived at `time`; returns the cursor of its first byte. A chunk
  // that fails still takes the cursors from the head on (what did not reach the disk is a
  // hole readers pass over), so viewers fed from memory see it where it belongs. Before
  // writing, a segment file replaced or removed under the writer (copied and renamed over,
  // say) is noticed, said once, and the recording goes on in a new segment.
  Result<uint64_t> append(std::string_view bytes, int64_t time);
  // Appends one journal record stamped with now and the head. Works on a poisoned writer;
  // a failure loses the event but leaves the recording alone.
  Result<Event> event(std::string_view kind, std::optional<std::string_view> detail = std::nullopt);
  // Forces the data, index and journal files to stable storage, once every job handed to
  // the background before has finished; fails with the first failure of those jobs, if any.
  Status sync();
  // The same flush, handed to the background: returns at once with the first failure of a
  // background job that finished since the last report, if any.
  Status sync_later();

  // Nothing was written since the last flush was handed over, and every job handed to the
  // background has finished with its failure, if any, reported by sync_later.
  bool settled() const;

  // The head: cursor of the next byte to be appended.
  uint64_t cursor() const { return cursor_; }
  uint64_t segment_start() const { return segment_start_; }
  // The oldest cursor the recording keeps once the pruning handed to the background is done
  // (what a reader may still be shown from memory).
  uint64_t oldest_kept() const { return closed_.empty() ? segment_start_ : closed_.front().start; }
  bool poisoned() const { return poisoned_; }
  // Whether the writer holds its files (false for one made by without_files).
  bool has_files() const { return static_cast<bool>(raw_); }
  // Why a writer without files has none.
  const std::string& why() const { return why_; }
  bool at_line_start() const { return at_line_start_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // The device and inode of an open file, to notice the name given to another file.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static FileId id_of(const File& f);
  static bool replaced(const std::filesystem::path& path, FileId id);

  PortLog();
  Status rotate();
  // A segment file replaced under the writer: the recording goes on in a new segment past
  // whatever the replacement holds.
  Status leave_replaced_segment();
  // The same for the journal: it goes on in the next journal file.
  Status check_journal();
  void start_writeback();
  // Runs `job` on the background (or at once, returning its failure, when there is none).
  Status schedule(std::function<Status()> job);

  std::filesystem::path dir_;
  uint64_t cursor_ = 0;
  uint64_t segment_start_ = 0;
  uint64_t segment_limit_ = 0;
  uint64_t total_limit_ = 0;
  File raw_, idx_, events_;
  FileId raw_id_, idx_id_, events_id_;
  uint64_t journal_ = 0;  // the number of the journal file written
  std::string why_;       // for a writer without files: why
  std::optional<uint64_t> last_index_;
  std::deque<Segment> closed_;   // the segments before the current one that pruning keeps
  uint64_t writeback_from_ = 0;  // bytes before this cursor are on their way to the disk
  bool at_line_start_ = true;
  bool poisoned_ = false;
  bool dirty_ = false;  // written to since the last flush was handed over
  std::string records_;  // reused buffer of one chunk's index records
  Background background_;
  std::shared_ptr<BackgroundWork> work_;
};

}  // namespace zarv_store
