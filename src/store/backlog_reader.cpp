/*
 * Serves forward reads of a recording kept in segments, either from the segment still held open
 * or, when that one cannot supply `from`, by listing the directory and opening the first segment
 * that ends past it. The second way leaves the opened file and its start cursor behind for the
 * next call, so the two must change together. One call returns bytes of one segment at most, and a
 * longer range takes several calls.
 */
#include "store/backlog_reader.h"

#include <sys/stat.h>

#include <algorithm>

#include "store/file_context.h"

namespace zarv_store {

using zarv_base::ErrorKind;
using zarv_base::fail;

Result<Chunk> BacklogReader::read(uint64_t from, uint64_t max) {
  if (file_ && from >= start_) {
    // The segment held is the one to read while it still has links and holds `from`: every
    // segment before it ends at or before its start.
    struct stat st;
    if (::fstat(file_.get(), &st) == 0 && st.st_nlink > 0 && S_ISREG(st.st_mode)) {
      uint64_t end = start_ + static_cast<uint64_t>(st.st_size);
      if (from < end) {
        // With a segment starting at 1000 and 500 bytes long, a read from 1200 for 4096 bytes gets
        // n = 300 (if READ_MAX is no smaller), taken at file offset 200.
        uint64_t n = std::min({max, end - from, READ_MAX});
        Chunk c;
        c.start = from;
        c.bytes.resize(static_cast<size_t>(n));
        auto got = read_at(file_.get(), c.bytes.data(), c.bytes.size(), from - start_);
        if (!got) {
          const auto path = reader_.dir() / segment_raw_name(start_);
          // Dropping the file sends the next call through the listing instead of back to a
          // descriptor that just failed.
          file_.reset();
          return fail(std::move(got.error()).add_context(port_file_context("reading the recording", reader_.dir(), path)));
        }
        c.bytes.resize(*got);
        return c;
      }
    }
  }
  file_.reset();
  for (int attempt = 0;; ++attempt) {
    ++listings_;
    auto segs = reader_.segments();
    if (!segs) return fail(segs.error());
    if (segs->empty()) return Chunk{{}, from};
    // A cursor older than the oldest segment moves up to it: from 0 with a first segment at 5000
    // gives a chunk starting at 5000. Callers must therefore use the chunk's start, not the cursor
    // they asked for.
    uint64_t at = std::max(from, segs->front().start);
    auto it = std::find_if(segs->begin(), segs->end(), [&](const Segment& s) { return s.end() > at; });
    if (it == segs->end()) return Chunk{{}, at};
    // Steps over a gap between two segments, which would otherwise make the offset below negative.
    at = std::max(at, it->start);
    const auto path = reader_.dir() / segment_raw_name(it->start);
    auto file = open_recording(path);
    if (!file) {
      // A segment can vanish between the listing and the open, so the directory is listed again.
      // After nine listings in all the NotFound is returned.
      if (file.error().kind() == ErrorKind::NotFound && attempt < 8) continue;
      return fail(std::move(file.error()).add_context(port_file_context("reading the recording", reader_.dir(), path)));
    }
    // The length listed is the one to read up to, as a fresh reader would.
    uint64_t n = std::min({max, it->end() - at, READ_MAX});
    Chunk c;
    c.start = at;
    c.bytes.resize(static_cast<size_t>(n));
    auto got = read_at(file->get(), c.bytes.data(), c.bytes.size(), at - it->start);
    if (!got) return fail(std::move(got.error()).add_context(port_file_context("reading the recording", reader_.dir(), path)));
    c.bytes.resize(*got);
    // Kept only once the read has succeeded, so a failed call leaves no file held.
    file_ = std::move(*file);
    start_ = it->start;
    return c;
  }
}

}  // namespace zarv_store
