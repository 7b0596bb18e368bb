#include "zarv/log/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "base/fmt.h"
#include "store/file_context.h"
#include "store/files.h"
#include "store/port_log.h"
#include "zarv/log/log.h"
#include "zarv/log/names.h"
#include "zarv/log/output.h"

namespace zarv::log {

using zarv_base::fail;

// A line ready to be merged: its text is a view into the feed's current chunk for a plain
// line read whole (most of them), else into the feed's copies of the lines it had to finish
// or filter. Both stay until every line of the chunk was handed over.
struct Merger::Line {
  int64_t time = 0;
  uint64_t cursor = 0;
  const char* text = nullptr;
  size_t size = 0;
  bool starts = true;  // the first piece of its line (most lines are one piece)
  bool ends = true;    // the last
};

namespace {

// One segment's recording, a chunk at a time, through a descriptor kept open while the feed
// stays in the segment, read into one buffer that every chunk reuses. Reading beats mapping
// each chunk: a map costs page-table fills on first touch and a TLB shootdown when it goes,
// while the buffer stays warm in the cache. What was read stays valid until the next chunk.
class SegmentReader {
 public:
  SegmentReader() = default;
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  ~SegmentReader() { close(); }

  // The bytes from cursor `at` of the segment that starts at `seg_start` (at most `max` of
  // them, all within the file as listed); empty when they cannot be read here, and the caller
  // reads them otherwise.
  std::string_view read(const std::filesystem::path& dir, uint64_t seg_start, uint64_t at, uint64_t max) {
    if (max == 0) return {};
    if (fd_ < 0 || seg_start != seg_start_) {
      close();
      const auto path = dir / zarv_store::segment_raw_name(seg_start);
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd_ < 0) return {};
      struct stat st;
      if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        return {};
      }
      // Read front to back: a recording that is not cached is read ahead in large steps.
      ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
      seg_start_ = seg_start;
    }
    uint64_t offset = at - seg_start;
    if (buf_.size() < max) buf_.reset(new char[max], max);
    ssize_t n;
    do n = ::pread(fd_, buf_.data(), static_cast<size_t>(max), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    return {buf_.data(), static_cast<size_t>(n)};
  }

 private:
  // Uninitialised storage: every read fills what it hands out.
  struct Buffer {
    std::unique_ptr<char[]> p;
    size_t n = 0;
    void reset(char* q, size_t size) {
      p.reset(q);
      n = size;
    }
    size_t size() const { return n; }
    char* data() const { return p.get(); }
  };
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint64_t seg_start_ = 0;
  Buffer buf_;
};

zarv_store::IndexRecord decode(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    zarv_store::IndexRecord r;
    std::memcpy(&r.cursor, p, 8);
    std::memcpy(&r.time, p + 8, 8);
    return r;
  } else {
    return zarv_store::decode_record(p);
  }
}

// A segment's time index read front to back in large blocks through a descriptor kept open
// while the feed stays in the segment: the time of a line is the latest record at or before
// its first byte, and lines only move forward, so each record is decoded once.
class IndexStream {
 public:
  IndexStream() = default;
  IndexStream(const IndexStream&) = delete;
  IndexStream& operator=(const IndexStream&) = delete;
  ~IndexStream() { close(); }

  // Starts from the latest record before the feed's first line (found by the reader).
  void seed(const zarv_store::IndexRecord& r) { latest_ = r; }
  // A new chunk of bytes: the index may have grown since its end was last seen.
  void more() { ended_ = false; }

  // time_at() without reading: the usual case, a record for every line and the next one in
  // the block already read. False when that does not settle it.
  bool quick(const zarv_store::Segment& seg, uint64_t cursor, std::optional<int64_t>& time) {
    if (!open_ || seg.start != seg_start_) return false;
    while (at_ < count_) {
      const zarv_store::IndexRecord& r = records_[at_];
      if (r.cursor > cursor) {
        time = this->time();
        return true;
      }
      if (r.cursor >= seg.start && r.cursor < seg.end() && (!latest_ || r.cursor > latest_->cursor)) latest_ = r;
      ++at_;
    }
    if (!ended_ && fd_ >= 0) return false;
    time = this->time();
    return true;
  }

  // The time of the latest record at or before `cursor`, which lies in `seg` (as listed for
  // this pass).
  zarv_base::Result<std::optional<int64_t>> time_at(const std::filesystem::path& dir, const zarv_store::Segment& seg,
                                                     uint64_t cursor) {
    if (!open_ || seg.start != seg_start_) {
      if (auto st = open(dir, seg); !st) return fail(std::move(st.error()));
    }
    for (;;) {
      while (at_ < count_) {
        const zarv_store::IndexRecord& r = records_[at_];
        if (r.cursor > cursor) return time();
        // Only records of this segment's listed bytes, each later than the one before.
        if (r.cursor >= seg.start && r.cursor < seg.end() && (!latest_ || r.cursor > latest_->cursor)) latest_ = r;
        ++at_;
      }
      if (ended_ || fd_ < 0) return time();
      if (auto st = load(); !st) return fail(std::move(st.error()));
    }
  }

 private:
  static constexpr size_t BLOCK = 8192;  // records a read

  std::optional<int64_t> time() const {
    if (latest_) return latest_->time;
    return std::nullopt;
  }

  zarv_base::Status open(const std::filesystem::path& dir, const zarv_store::Segment& seg) {
    close();
    open_ = true;
    seg_start_ = seg.start;
    count_ = at_ = 0;
    ended_ = false;
    const auto path = dir / zarv_store::segment_idx_name(seg.start);
    auto file = zarv_store::open_recording(path);
    if (!file) {
      // A segment without an index has no times of its own.
      if (file.error().kind() == zarv_base::ErrorKind::NotFound) return {};
      // Nor has one whose index's name is taken by something that is no regular file.
      if (zarv_store::is_unreadable_entry(path)) {
        zarv_store::warn_odd_entry(path);
        return {};
      }
      return fail(std::move(file.error()).add_context(zarv_store::port_file_context("reading the index", dir, path)));
    }
    auto size = zarv_store::file_size(file->get());
    if (!size) return fail(std::move(size.error()));
    fd_ = file->release();
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The first record after the one already known, or the segment's first.
    uint64_t lower = std::max(seg.start, latest_ ? latest_->cursor + 1 : 0);
    uint64_t lo = 0, hi = *size / zarv_store::INDEX_RECORD_SIZE;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      char buf[zarv_store::INDEX_RECORD_SIZE];
      auto n = zarv_store::read_at(fd_, buf, sizeof buf, mid * zarv_store::INDEX_RECORD_SIZE);
      if (!n) return fail(std::move(n.error()));
      if (*n == sizeof buf && decode(buf).cursor < lower) lo = mid + 1;
      else hi = mid;
    }
    next_ = lo;
    return {};
  }

  zarv_base::Status load() {
    at_ = count_ = 0;
    if (!own_) own_.reset(new zarv_store::IndexRecord[BLOCK]);
    if constexpr (std::endian::native == std::endian::little && sizeof(zarv_store::IndexRecord) == 16) {
      // On a little-endian host the records on disk are the records in memory: read where
      // they are used.
      auto n = zarv_store::read_at(fd_, reinterpret_cast<char*>(own_.get()), BLOCK * zarv_store::INDEX_RECORD_SIZE,
                                   next_ * zarv_store::INDEX_RECORD_SIZE);
      if (!n) return fail(std::move(n.error()));
      count_ = *n / zarv_store::INDEX_RECORD_SIZE;  // whole records: the writer may be halfway through the next
    } else {
      if (!raw_) raw_.reset(new char[BLOCK * zarv_store::INDEX_RECORD_SIZE]);
      auto n = zarv_store::read_at(fd_, raw_.get(), BLOCK * zarv_store::INDEX_RECORD_SIZE,
                                   next_ * zarv_store::INDEX_RECORD_SIZE);
      if (!n) return fail(std::move(n.error()));
      count_ = *n / zarv_store::INDEX_RECORD_SIZE;
      for (size_t i = 0; i < count_; ++i) own_[i] = decode(raw_.get() + i * zarv_store::INDEX_RECORD_SIZE);
    }
    records_ = own_.get();
    next_ += count_;
    if (count_ < BLOCK) ended_ = true;
    return {};
  }

  void close() {
    count_ = at_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
  }

  int fd_ = -1;
  bool open_ = false;
  bool ended_ = false;
  uint64_t seg_start_ = 0;
  uint64_t next_ = 0;  // the next record to read
  const zarv_store::IndexRecord* records_ = nullptr;  // `own_`
  std::unique_ptr<zarv_store::IndexRecord[]> own_;
  std::unique_ptr<char[]> raw_;
  size_t count_ = 0, at_ = 0;
  std::optional<zarv_store::IndexRecord> latest_;
};

}  // namespace

struct Merger::Feed {
  Feed(std::string n, std::filesystem::path d) : name(std::move(n)), reader(d), dir(std::move(d)) {}
  std::string name;
  zarv_store::LogReader reader;
  uint64_t pos = 0;
  uint64_t head = 0;    // this pass's end
  bool drained = true;  // nothing more to read this pass
  bool index_started = false;
  IndexStream index;
  zarv_text::Stripper stripper;
  std::filesystem::path dir;
  std::vector<zarv_store::Segment> segments;  // as listed at this pass's start
  SegmentReader segment;
  zarv_store::Chunk chunk;  // the bytes read last, when the segment could not be read directly
  std::string_view bytes;   // the bytes read last: `segment`'s, or `chunk`
  uint64_t bytes_start = 0;
  std::string partial;      // the line not finished yet, when it began in an earlier chunk
  bool in_line = false;
  bool line_begun = false;  // a piece of the line in progress was handed over already
  uint64_t line_cursor = 0;
  int64_t line_time = 0;
  std::vector<Line> ready;  // from ready_at on; refilled only once all were handed over
  size_t ready_at = 0;
  std::string copies;                                 // texts of the lines that are no views
  std::vector<std::pair<size_t, size_t>> copied;      // (line, offset in `copies`)
  bool has_ready() const { return ready_at < ready.size(); }
  int64_t next_time() const { return ready[ready_at].time; }
  size_t held = 0;  // bytes in `ready` and `partial`, as of the last chunk read
  size_t id = 0;
};

Merger::Merger(std::vector<Port> ports, std::function<int64_t()> now, uint64_t read_max, uint64_t piece)
    : now_(std::move(now)), read_max_(std::max<uint64_t>(read_max, 1)), piece_(std::max<uint64_t>(piece, 1)) {
  for (auto& p : ports) {
    auto f = std::make_unique<Feed>(std::move(p.name), std::move(p.dir));
    f->pos = p.start;
    f->id = feeds_.size();
    feeds_.push_back(std::move(f));
  }
}

Merger::~Merger() = default;

const std::string& Merger::name(size_t port) const { return feeds_[port]->name; }

namespace {

// The length of a line without its ending CRs and LFs when nothing else in it is a control
// byte (the usual console line); nothing when the line needs the full filter.
std::optional<size_t> plain_length(std::string_view line) {
  size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  // No early exit and no branch: the compiler checks many bytes at once.
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  unsigned char bad = 0;
  for (size_t i = 0; i < n; ++i) bad |= static_cast<unsigned char>((p[i] < 0x20) | (p[i] == 0x7f));
  if (bad) return std::nullopt;
  return n;
}

// Where the first control byte (below 0x20, or 0x7f) is, or the size; sixteen bytes at a time.
size_t first_control_sse2(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i low = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, low), v), _mm_cmpeq_epi8(v, del));
    if (int mask = _mm_movemask_epi8(bad)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (p[i] < 0x20 || p[i] == 0x7f) return i;
  return n;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, thirty-two bytes at a time, where the processor has them.
__attribute__((target("avx2"))) size_t first_control_avx2(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  const __m256i low = _mm256_set1_epi8(0x1f);
  const __m256i del = _mm256_set1_epi8(0x7f);
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(v, low), v), _mm256_cmpeq_epi8(v, del));
    if (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(bad)))
      return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  return i + first_control_sse2(s.substr(i));
}
#endif

size_t first_control(std::string_view s) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return first_control_avx2(s);
#endif
  return first_control_sse2(s);
}

}  // namespace

// Finishes the line in `partial` (its bytes came in more than one chunk, or it needs the
// filter), in a copy of its own; or, when it does not end yet, the piece of it read so far.
void Merger::complete(Feed& f, bool ends) {
  size_t off = f.copies.size();
  std::optional<size_t> plain;
  if (f.stripper.state() == zarv_text::Stripper::State::Normal) plain = plain_length(f.partial);
  if (plain) {
    f.copies.append(f.partial, 0, *plain);
  } else {
    std::string t = f.stripper.filter(f.partial);
    std::erase_if(t, [](char c) { return c == '\b' || c == '\r'; });
    while (!t.empty() && t.back() == '\n') t.pop_back();
    f.copies += t;
  }
  size_t n = f.copies.size() - off;
  f.copied.emplace_back(f.ready.size(), off);
  f.ready.push_back(Line{f.line_time, f.line_cursor, nullptr, n, !f.line_begun, ends});
  f.held += n;
  f.held -= std::min(f.held, f.partial.size());
  f.partial.clear();
  f.in_line = !ends;
  f.line_begun = !ends;
}

zarv_base::Status Merger::refill(Feed& f, bool follow) {
  // Every line handed over: only the unfinished line is held.
  auto start_chunk = [&f] {
    f.ready.clear();
    f.ready_at = 0;
    f.copies.clear();
    f.copied.clear();
    f.held = f.partial.size();
  };
  while (!f.has_ready() && !f.drained) {
    if (f.pos >= f.head) {
      f.drained = true;
      break;
    }
    // Every line of the previous chunk was handed over: it can go.
    uint64_t want = std::min(read_max_, f.head - f.pos);
    std::string_view direct;
    auto seg = std::find_if(f.segments.begin(), f.segments.end(), [&](const auto& s) { return s.end() > f.pos; });
    if (seg != f.segments.end() && seg->start <= f.pos)
      direct = f.segment.read(f.dir, seg->start, f.pos, std::min(want, seg->end() - f.pos));
    if (!direct.empty()) {
      f.bytes = direct;
      f.bytes_start = f.pos;
    } else {
      auto chunk = f.reader.read(f.pos, want);
      if (!chunk) return fail(std::move(chunk.error()));
      if (chunk->bytes.empty()) {
        f.drained = true;
        break;
      }
      f.chunk = std::move(*chunk);
      f.bytes = f.chunk.bytes;
      f.bytes_start = f.chunk.start;
      seg = std::find_if(f.segments.begin(), f.segments.end(), [&](const auto& s) { return s.end() > f.bytes_start; });
    }
    start_chunk();
    uint64_t start = f.bytes_start, end = start + f.bytes.size();
    if (!f.index_started) {
      // The latest record before the first line, looking back a little (it may lie in an
      // older segment).
      auto records = f.reader.index(start > MERGE_INDEX_LOOKBACK ? start - MERGE_INDEX_LOOKBACK : 0, start + 1);
      if (!records) return fail(std::move(records.error()));
      if (!records->empty()) f.index.seed(records->back());
      f.index_started = true;
    }
    f.index.more();
    // The segment holding the chunk (as listed at the pass's start), whose index gives the
    // lines' times; none when the chunk lies past the listing.
    const zarv_store::Segment* in = seg != f.segments.end() && seg->start <= start ? &*seg : nullptr;

    std::string_view data = f.bytes;
    uint64_t at = start;
    size_t held = 0;
    while (!data.empty()) {
      if (in && !f.in_line && f.partial.empty() && f.stripper.state() == zarv_text::Stripper::State::Normal) {
        // The usual run of a console: whole lines with no control byte before their CRs and
        // LF, one after another. One scan finds both a line's end and that it needs no filter.
        const char* p = data.data();
        const char* const e = p + data.size();
        while (p != e) {
          // A chunk is larger than the nearest caches: ask for the bytes ahead early.
          __builtin_prefetch(p + 1024);
          __builtin_prefetch(p + 1024 + 64);
          const size_t n = static_cast<size_t>(e - p);
          const size_t cc = first_control({p, n});
          size_t k = cc;
          while (k < n && p[k] == '\r') ++k;
          if (k == n || p[k] != '\n') break;
          const uint64_t c = at + static_cast<uint64_t>(p - data.data());
          std::optional<int64_t> t;
          if (!f.index.quick(*in, c, t)) {
            auto r = f.index.time_at(f.dir, *in, c);
            if (!r) return fail(std::move(r.error()));
            t = *r;
          }
          f.ready.push_back(Line{t ? *t : now_(), c, p, cc});
          held += cc;
          p += k + 1;
        }
        const auto used = static_cast<size_t>(p - data.data());
        at += used;
        data.remove_prefix(used);
        if (data.empty()) break;
      }
      // Any other line: one that needs the filter, or whose end is not in this chunk.
      size_t plain = SIZE_MAX;
      const void* found = nullptr;
      size_t len = 0;
      if (f.partial.empty() && f.stripper.state() == zarv_text::Stripper::State::Normal) {
        size_t cc = first_control(data);
        size_t e = cc;
        while (e < data.size() && data[e] == '\r') ++e;
        if (e < data.size() && data[e] == '\n') {
          plain = cc;
          found = data.data() + e;
          len = e + 1;
        }
      }
      if (plain == SIZE_MAX) {
        found = std::memchr(data.data(), '\n', data.size());
        len = found ? static_cast<size_t>(static_cast<const char*>(found) - data.data()) + 1 : data.size();
      }
      if (!f.in_line) {
        std::optional<int64_t> t;
        if (in && !f.index.quick(*in, at, t)) {
          auto r = f.index.time_at(f.dir, *in, at);
          if (!r) return fail(std::move(r.error()));
          t = *r;
        }
        f.line_time = t ? *t : now_();
        f.line_cursor = at;
        f.in_line = true;
      }
      if (plain != SIZE_MAX) {
        // A whole plain line in this chunk: handed over as a view, no copy.
        f.ready.push_back(Line{f.line_time, f.line_cursor, data.data(), plain, !f.line_begun, true});
        held += plain;
        f.in_line = false;
        f.line_begun = false;
      } else {
        f.partial.append(data.data(), len);
        f.held += len;
        if (found) {
          complete(f);
        } else if (f.partial.size() >= piece_) {
          // No end in sight: what was read goes out now rather than piling up.
          complete(f, false);
        }
      }
      at += len;
      data.remove_prefix(len);
    }
    f.held += held;
    f.pos = end;
    peak_held_ = std::max(peak_held_, f.held);
  }
  if (f.drained && !f.has_ready() && f.in_line && !follow) {
    start_chunk();
    complete(f);
  }
  // The copies are complete: their lines can point at them.
  for (auto [line, off] : f.copied) f.ready[line].text = f.copies.data() + off;
  f.copied.clear();
  return {};
}

// Hands the lines over run by run: the port with the earliest next line gives every line up
// to the next line of any other port (equal times go to the port first in name order). A
// sink sees runs of one port's lines and is told before any port reads on, which ends the
// lines' texts.
template <class Sink>
zarv_base::Status Merger::merge(bool follow, Sink& sink) {
  for (auto& f : feeds_) {
    auto head = f->reader.head();
    if (!head) return fail(std::move(head.error()));
    f->head = *head;
    f->drained = false;
    auto segs = f->reader.segments();
    if (!segs) return fail(std::move(segs.error()));
    f->segments = std::move(*segs);
  }
  for (;;) {
    Feed* best = nullptr;
    if (open_) {
      // The rest of a line handed over in part comes before anything else; when it is not
      // recorded yet, a later pass goes on with it.
      if (!open_->has_ready() && !open_->drained) {
        sink.release();
        if (auto st = refill(*open_, follow); !st) return st;
      }
      if (!open_->has_ready()) return {};
      best = open_;
    }
    for (auto& f : feeds_) {
      if (open_) break;
      if (!f->has_ready()) {
        if (!f->drained) {
          sink.release();
          if (auto st = refill(*f, follow); !st) return st;
        }
        if (!f->has_ready()) continue;
      }
      if (!best || f->next_time() < best->next_time()) best = f.get();
    }
    if (!best) return {};
    // The latest time the run may reach: before a port earlier in name order's next line, up
    // to a later one's.
    int64_t limit = INT64_MAX;
    for (auto& f : feeds_) {
      if (f.get() == best || !f->has_ready()) continue;
      int64_t t = f->next_time();
      limit = std::min(limit, f->id < best->id ? t - 1 : t);
    }
    const Line* first = best->ready.data() + best->ready_at;
    const Line* stop = sink.run(best->id, first, best->ready.data() + best->ready.size(), limit);
    best->ready_at += static_cast<size_t>(stop - first);
    open_ = stop != first && !stop[-1].ends ? best : nullptr;
  }
}

namespace {

// Each line to a callback, for whoever wants the lines one by one.
class EachLine {
 public:
  explicit EachLine(const std::function<void(const MergedLine&)>& emit) : emit_(emit) {}
  void release() {}
  template <class Line>
  const Line* run(size_t port, const Line* first, const Line* last, int64_t limit) {
    const Line* l = first;
    for (; l != last && (l == first || l->time <= limit); ++l)
      emit_(MergedLine{port, l->time, l->cursor, {l->text, l->size}, l->starts, l->ends});
    return l;
  }

 private:
  const std::function<void(const MergedLine&)>& emit_;
};

}  // namespace

zarv_base::Status Merger::pass(bool follow, const std::function<void(const MergedLine&)>& emit) {
  EachLine each(emit);
  return merge(follow, each);
}

std::string merged_line_text(const MergedLine& line, std::string_view clock, const std::string& name, size_t width,
                             bool tty) {
  std::string out;
  append_merged_line(out, line, clock, fmt::format("{:<{}}", name, width), tty);
  return out;
}

void append_merged_line(std::string& out, const MergedLine& line, std::string_view clock, std::string_view padded_name,
                        bool tty) {
  static constexpr std::string_view DIM = "\x1b[2m", PLAIN = "\x1b[0m", BAR = " │ ";
  size_t n = (line.starts ? (tty ? DIM.size() + PLAIN.size() : 0) + clock.size() + 1 + padded_name.size() + BAR.size()
                          : 0) +
             line.text.size() + (line.ends ? 1 : 0);
  size_t at = out.size();
  out.resize(at + n);
  char* p = out.data() + at;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (line.starts) {
    if (tty) put(DIM);
    put(clock);
    if (tty) put(PLAIN);
    *p++ = ' ';
    put(padded_name);
    put(BAR);
  }
  put(line.text);
  if (line.ends) *p = '\n';
}

namespace {

// Writes runs of merged lines to a descriptor with gathered writes: each line's time and
// name (the same for a burst of lines) and its newline are copied into a block of the
// writer's own, while its text goes out straight from the chunk it was read into. Texts
// must stay until release(); failures to write are ignored (a closed pipe included).
class LineWriter {
 public:
  LineWriter(int fd, std::vector<std::string> padded_names, bool tty)
      : fd_(fd), names_(std::move(padded_names)), tty_(tty), block_(new char[BLOCK]) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { flush(); }

  void release() { flush(); }

  template <class Line>
  const Line* run(size_t port, const Line* first, const Line* last, int64_t limit) {
    const Line* l = first;
    for (; l != last && (l == first || l->time <= limit); ++l) {
      if (port != port_ || l->time < ms_from_ || l->time >= ms_to_) {
        build_prefix(port, l->time);
        port_ = port;
        int64_t ms = l->time / 1'000'000 - (l->time % 1'000'000 < 0 ? 1 : 0);
        // The times that print the same, without overflowing at the ends of the range.
        ms_from_ = ms > INT64_MIN / 1'000'000 ? ms * 1'000'000 : INT64_MIN;
        ms_to_ = ms < INT64_MAX / 1'000'000 ? (ms + 1) * 1'000'000 : INT64_MAX;
      }
      const size_t n = prefix_.size();
      if (n + SHORT + 1 > BLOCK || !l->starts || !l->ends) {
        // A name too long for the block's fast path, or a piece of a long line.
        if (l->starts) copy(prefix_.data(), n);
        gather(l->text, l->size);
        if (l->ends) copy("\n", 1);
        continue;
      }
      if (used_ + n + SHORT + 1 > BLOCK || count_ + 3 > PIECES) flush();
      char* to = block_.get() + used_;
      std::memcpy(to, prefix_.data(), n);
      size_t put = n;
      // A short text costs less to copy than to gather.
      bool copied = l->size < SHORT;
      if (copied) {
        std::memcpy(to + put, l->text, l->size);
        put += l->size;
      }
      // Joined to the piece before when that one ends where this begins (the newline before).
      if (count_ > 0 && static_cast<char*>(iov_[count_ - 1].iov_base) + iov_[count_ - 1].iov_len == to)
        iov_[count_ - 1].iov_len += put;
      else
        iov_[count_++] = iovec{to, put};
      used_ += put;
      if (!copied) gather(l->text, l->size);
      block_[used_] = '\n';
      if (copied) iov_[count_ - 1].iov_len += 1;
      else iov_[count_++] = iovec{block_.get() + used_, 1};
      used_ += 1;
    }
    return l;
  }

  void flush() {
    iovec* v = iov_;
    size_t n = count_;
    while (n > 0) {
      ssize_t w = ::writev(fd_, v, static_cast<int>(std::min<size_t>(n, IOV_MAX)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      auto left = static_cast<size_t>(w);
      while (n > 0 && left >= v->iov_len) {
        left -= v->iov_len;
        ++v;
        --n;
      }
      if (n > 0 && left > 0) {
        v->iov_base = static_cast<char*>(v->iov_base) + left;
        v->iov_len -= left;
      }
    }
    count_ = 0;
    used_ = 0;
  }

 private:
  static constexpr size_t BLOCK = 64 * 1024;
  static constexpr size_t PIECES = 1024;
  static constexpr size_t SHORT = 256;

  void build_prefix(size_t port, int64_t time) {
    static constexpr std::string_view DIM = "\x1b[2m", PLAIN = "\x1b[0m", BAR = " │ ";
    prefix_.clear();
    if (tty_) prefix_ += DIM;
    prefix_ += clock_(time);
    if (tty_) prefix_ += PLAIN;
    prefix_ += ' ';
    prefix_ += names_[port];
    prefix_ += BAR;
  }

  void copy(const char* p, size_t n) {
    if (used_ + n > BLOCK || count_ == PIECES) flush();
    if (n > BLOCK) {
      gather(p, n);
      flush();
      return;
    }
    char* to = block_.get() + used_;
    std::memcpy(to, p, n);
    used_ += n;
    // Joined to the piece before when that one ends where this begins.
    if (count_ > 0 && static_cast<char*>(iov_[count_ - 1].iov_base) + iov_[count_ - 1].iov_len == to)
      iov_[count_ - 1].iov_len += n;
    else
      iov_[count_++] = iovec{to, n};
  }

  void gather(const char* p, size_t n) {
    if (count_ == PIECES) flush();
    iov_[count_++] = iovec{const_cast<char*>(p), n};
  }

  int fd_;
  std::vector<std::string> names_;
  bool tty_;
  ClockText clock_;
  std::string prefix_;
  size_t port_ = SIZE_MAX;
  int64_t ms_from_ = 0, ms_to_ = 0;  // the times the prefix's clock stands for
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  iovec iov_[PIECES];
  size_t count_ = 0;
};

}  // namespace

zarv_base::Result<uint8_t> run_all(const zarv_proto::Paths& paths, const std::optional<std::string>& since,
                                   bool follow) {
  auto dirs = port_dirs(paths.ports);
  if (dirs.empty()) return fail(zarv_base::ErrorKind::NotFound, "nothing recorded yet");
  size_t width = 0;
  for (const auto& d : dirs) width = std::max(width, d.first.size());

  std::string when = since.value_or("10m");
  if (when.starts_with("c:"))
    return fail(zarv_base::ErrorKind::InvalidInput,
                "--since c:CURSOR applies to one port; with --all use a duration (e.g. 10m) or `start`");
  std::optional<int64_t> cutoff;
  if (when != "start") {
    auto t = ago_ns(when);
    if (!t) return fail(std::move(t.error()));
    cutoff = *t;
  }
  std::vector<Merger::Port> ports;
  for (auto& [name, dir] : dirs) {
    zarv_store::LogReader reader(dir);
    uint64_t start = 0;
    if (cutoff) {
      auto c = reader.cursor_at(*cutoff);
      if (!c) return fail(std::move(c.error()));
      start = *c;
    } else {
      auto segs = reader.segments();
      if (!segs) return fail(std::move(segs.error()));
      start = segs->empty() ? 0 : segs->front().start;
    }
    ports.push_back({name, dir, start});
  }

  Merger merger(std::move(ports), [] { return zarv_store::now_ns(); });
  // Each port's name padded once: the merge writes millions of lines.
  std::vector<std::string> padded;
  for (size_t p = 0; p < dirs.size(); ++p) padded.push_back(fmt::format("{:<{}}", merger.name(p), width));
  LineWriter out(STDOUT_FILENO, std::move(padded), ::isatty(STDOUT_FILENO) == 1);
  for (;;) {
    if (auto st = merger.merge(follow, out); !st) return fail(std::move(st.error()));
    out.flush();
    if (!follow) return uint8_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace zarv::log
