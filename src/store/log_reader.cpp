#include "store/log_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/file_context.h"
#include "store/files.h"

namespace zarv_store {

using zarv_base::ErrorKind;
using zarv_base::fail;

namespace {

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

// Opens an index file for reading; a missing file gives an empty File.
Result<File> open_index(const std::filesystem::path& dir, uint64_t start) {
  const auto path = dir / segment_idx_name(start);
  auto f = open_recording(path);
  if (!f) {
    if (f.error().kind() == ErrorKind::NotFound) return File();
    // Something else under the index's name: the segment reads as one without an index.
    if (is_unreadable_entry(path)) {
      warn_odd_entry(path);
      return File();
    }
    return fail(std::move(f.error()).add_context(port_file_context("reading the index", dir, path)));
  }
  return std::move(*f);
}

// Reads record `i`; nullopt when the file ends before it (the file shrank).
Result<std::optional<IndexRecord>> record_at(int fd, uint64_t i) {
  char buf[INDEX_RECORD_SIZE];
  auto n = read_at(fd, buf, sizeof buf, i * INDEX_RECORD_SIZE);
  if (!n) return fail(n.error());
  if (*n < INDEX_RECORD_SIZE) return std::optional<IndexRecord>();
  return std::optional<IndexRecord>(decode_record(buf));
}

// Streams the records of an index file from record `first` on, through an 8 KiB buffer,
// until `visit` returns false or the file ends.
template <class F>
zarv_base::Status scan_records(int fd, uint64_t first, F&& visit) {
  char buf[8192];
  uint64_t offset = first * INDEX_RECORD_SIZE;
  for (;;) {
    auto n = read_at(fd, buf, sizeof buf, offset);
    if (!n) return fail(n.error());
    size_t whole = *n / INDEX_RECORD_SIZE;
    for (size_t i = 0; i < whole; ++i) {
      if (!visit(decode_record(buf + i * INDEX_RECORD_SIZE))) return {};
    }
    if (*n < sizeof buf) return {};
    offset += *n;
  }
}

}  // namespace

Result<std::vector<Segment>> LogReader::segments() const {
  // A segment that vanishes between the listing and its look was pruned meanwhile: the
  // listing is stale (a slow reader may even miss every segment), so it is taken again.
  for (int attempt = 0;; ++attempt) {
    bool vanished = false;
    auto segs = list_segments(vanished);
    if (!segs) return fail(std::move(segs.error()).add_context(port_file_context("listing the recording", dir_, dir_)));
    if (!vanished || attempt == 7) return segs;
  }
}

Result<std::vector<Segment>> LogReader::list_segments(bool& vanished) const {
  std::vector<Segment> out;
  if (auto d = port_dir(dir_, ErrorKind::InvalidData); !d) {
    if (d.error().kind() == ErrorKind::NotFound) return out;
    return fail(std::move(d.error()));
  }
  DirCloser d{::opendir(dir_.c_str())};
  if (!d.d) {
    if (errno == ENOENT) return out;
    return zarv_base::fail_errno(errno);
  }
  int dfd = ::dirfd(d.d);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.d);
    if (!ent) {
      if (errno != 0) return zarv_base::fail_errno(errno);
      break;
    }
    auto start = parse_segment_name(ent->d_name);
    if (!start) continue;
    struct stat es;
    if (::fstatat(dfd, ent->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        vanished = true;
        continue;
      }
      return zarv_base::fail_errno(errno);
    }
    if (S_ISLNK(es.st_mode) && !is_unreadable_entry(dir_ / ent->d_name)) {
      // A segment moved elsewhere and linked back is read where it is.
      if (::fstatat(dfd, ent->d_name, &es, 0) != 0) {
        if (errno == ENOENT) {
          vanished = true;
          continue;
        }
        return zarv_base::fail_errno(errno);
      }
    }
    if (!S_ISREG(es.st_mode)) {
      // A FIFO, directory or other link given a segment's name holds no recording of ours.
      warn_odd_entry(dir_ / ent->d_name);
      continue;
    }
    uint64_t length = static_cast<uint64_t>(es.st_size);
    if (*start > UINT64_MAX - length) return fail(ErrorKind::InvalidData, "log cursor overflow");
    out.push_back(Segment{*start, length});
  }
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].start < out[i - 1].end()) return fail(ErrorKind::InvalidData, "overlapping log segments");
  }
  return out;
}

Result<uint64_t> LogReader::head() const {
  auto segs = segments();
  if (!segs) return fail(segs.error());
  return segs->empty() ? 0 : segs->back().end();
}

Result<Chunk> LogReader::read(uint64_t from, uint64_t max) const {
  // A segment pruned between the listing and the open is looked up again: the reader then
  // gets the oldest bytes still kept, as for any cursor that rotation has deleted.
  for (int attempt = 0;; ++attempt) {
    auto segs = segments();
    if (!segs) return fail(segs.error());
    if (segs->empty()) return Chunk{{}, from};
    uint64_t at = std::max(from, segs->front().start);
    auto it = std::find_if(segs->begin(), segs->end(), [&](const Segment& s) { return s.end() > at; });
    if (it == segs->end()) return Chunk{{}, at};
    at = std::max(at, it->start);
    uint64_t n = std::min({max, it->end() - at, READ_MAX});
    const auto path = dir_ / segment_raw_name(it->start);
    auto file = open_recording(path);
    if (!file) {
      if (file.error().kind() == ErrorKind::NotFound && attempt < 8) continue;
      return fail(std::move(file.error()).add_context(port_file_context("reading the recording", dir_, path)));
    }
    Chunk c;
    c.start = at;
    c.bytes.resize(static_cast<size_t>(n));
    auto got = read_at(file->get(), c.bytes.data(), c.bytes.size(), at - it->start);
    if (!got) return fail(std::move(got.error()).add_context(port_file_context("reading the recording", dir_, path)));
    c.bytes.resize(*got);
    return c;
  }
}

Result<Chunk> LogReader::read_range(uint64_t from, uint64_t to) const {
  if (from >= to) return Chunk{{}, from};
  auto first = read(from, std::min(to - from, READ_MAX));
  if (!first) return first;
  if (first->bytes.empty() || first->start >= to) return Chunk{{}, first->start};
  Chunk out = std::move(*first);
  if (out.bytes.size() > to - out.start) out.bytes.resize(static_cast<size_t>(to - out.start));
  uint64_t next = out.start + out.bytes.size();
  while (next < to) {
    auto c = read(next, std::min(to - next, READ_MAX));
    if (!c) return fail(c.error());
    if (c->bytes.empty() || c->start >= to) break;
    // Bytes after a hole would sit at the wrong cursors in one contiguous result: stop at
    // the hole (bytes pruned meanwhile, or a gap between segments); the caller goes on from
    // the end of what came back.
    if (c->start != next) break;
    size_t keep = static_cast<size_t>(std::min<uint64_t>(c->bytes.size(), to - c->start));
    out.bytes.append(c->bytes.data(), keep);
    next = c->start + keep;
  }
  return out;
}

Result<std::optional<unsigned char>> LogReader::byte_at(uint64_t cursor) const {
  auto c = read(cursor, 1);
  if (!c) return fail(c.error());
  if (c->bytes.size() == 1 && c->start == cursor)
    return std::optional<unsigned char>(static_cast<unsigned char>(c->bytes[0]));
  return std::optional<unsigned char>();
}

Result<uint64_t> LogReader::tail_lines(uint32_t n) const {
  auto segs = segments();
  if (!segs) return fail(segs.error());
  uint64_t head = segs->empty() ? 0 : segs->back().end();
  uint64_t oldest = segs->empty() ? 0 : segs->front().start;
  if (n == 0) return head;

  bool skip_final = false;
  if (head > 0) {
    auto last = read(head - 1, 1);
    if (!last) return fail(last.error());
    skip_final = last->bytes.size() == 1 && last->start == head - 1 && last->bytes[0] == '\n';
  }
  uint64_t lower = std::max(oldest, head >= TAIL_LOOKBACK ? head - TAIL_LOOKBACK : 0);
  if (lower >= head) return lower;

  uint32_t count = 0;
  uint64_t to = head;
  for (;;) {
    uint64_t ask = std::max(to >= TAIL_STEP ? to - TAIL_STEP : 0, lower);
    auto c = read_range(ask, to);
    if (!c) return fail(c.error());
    if (c->bytes.empty() || c->start >= to) return std::max(lower, std::min(head, c->start));
    // The step's bytes as contiguous pieces: a hole (pruned meanwhile, or a gap between
    // segments) is skipped without shifting the cursors of what follows it.
    const uint64_t step_start = c->start;
    std::vector<Chunk> pieces;
    pieces.push_back(std::move(*c));
    for (uint64_t at = step_start + pieces.back().bytes.size(); at < to;) {
      auto more = read_range(at, to);
      if (!more) return fail(more.error());
      if (more->bytes.empty() || more->start >= to) break;
      at = more->start + more->bytes.size();
      pieces.push_back(std::move(*more));
    }
    for (size_t k = pieces.size(); k-- > 0;) {
      const Chunk& piece = pieces[k];
      for (size_t i = piece.bytes.size(); i-- > 0;) {
        if (piece.bytes[i] != '\n') continue;
        uint64_t at = piece.start + i;
        if (skip_final && at == head - 1) continue;
        if (++count == n) return at + 1;
      }
    }
    if (step_start > ask) return step_start;
    if (step_start <= lower) return lower;
    to = step_start;
  }
}

Result<std::vector<IndexRecord>> LogReader::index(uint64_t from, uint64_t to) const {
  auto segs = segments();
  if (!segs) return fail(segs.error());
  std::vector<IndexRecord> out;
  for (size_t s = 0; s < segs->size(); ++s) {
    const Segment& seg = (*segs)[s];
    bool last = s + 1 == segs->size();
    if (!(last || (*segs)[s + 1].start > from) || seg.start >= to) continue;
    auto file = open_index(dir_, seg.start);
    if (!file) return fail(file.error());
    if (!*file) continue;
    auto size = file_size(file->get());
    if (!size) return fail(size.error());
    uint64_t count = *size / INDEX_RECORD_SIZE;
    if (count == 0) continue;
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      auto r = record_at(file->get(), mid);
      if (!r) return fail(r.error());
      if (*r && (*r)->cursor < from) lo = mid + 1;
      else hi = mid;
    }
    uint64_t low = std::max(from, seg.start);
    auto st = scan_records(file->get(), lo, [&](const IndexRecord& r) {
      if (r.cursor >= to) return false;
      if (r.cursor >= low && r.cursor < seg.end()) out.push_back(r);
      return true;
    });
    if (!st) return fail(st.error());
  }
  // Written in order, so almost always sorted already: checking is far cheaper than sorting.
  auto by_cursor = [](const IndexRecord& a, const IndexRecord& b) { return a.cursor < b.cursor; };
  if (!std::is_sorted(out.begin(), out.end(), by_cursor)) std::stable_sort(out.begin(), out.end(), by_cursor);
  return out;
}

Result<uint64_t> LogReader::cursor_at(int64_t time) const {
  auto segs = segments();
  if (!segs) return fail(segs.error());
  for (const Segment& seg : *segs) {
    auto file = open_index(dir_, seg.start);
    if (!file) return fail(file.error());
    if (!*file) continue;
    auto size = file_size(file->get());
    if (!size) return fail(size.error());
    uint64_t count = *size / INDEX_RECORD_SIZE;
    if (count == 0) continue;
    auto lastr = record_at(file->get(), count - 1);
    if (!lastr) return fail(lastr.error());
    if (*lastr && (*lastr)->time < time) continue;
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      auto r = record_at(file->get(), mid);
      if (!r) return fail(r.error());
      if (*r && (*r)->time < time) lo = mid + 1;
      else hi = mid;
    }
    std::optional<uint64_t> found;
    auto st = scan_records(file->get(), lo, [&](const IndexRecord& r) {
      if (r.time >= time && r.cursor >= seg.start && r.cursor < seg.end()) {
        found = r.cursor;
        return false;
      }
      return true;
    });
    if (!st) return fail(st.error());
    if (found) return *found;
  }
  return segs->empty() ? 0 : segs->back().end();
}

}  // namespace zarv_store
