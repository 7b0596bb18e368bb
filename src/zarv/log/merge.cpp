#include "zarv/log/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/fmt.h"
#include "store/port_log.h"
#include "zarv/log/log.h"
#include "zarv/log/names.h"
#include "zarv/log/output.h"

namespace zarv::log {

using zarv_base::fail;

// A line ready to be merged. Its text is a view into the feed's current chunk for a plain
// line read whole (most of them), else its own filtered copy (viewed only when handed over:
// the lines' vector may move it). A chunk is replaced only once every line of it was handed
// over.
struct Merger::Line {
  MergedLine line;
  std::string own;
  bool owned = false;
};

namespace {

// One segment's recording read into a buffer of the feed's own, kept from read to read (no
// allocation, no clearing), through a descriptor kept open while the feed stays in the
// segment. Its bytes never change once written: what was read stays valid.
class SegmentReader {
 public:
  SegmentReader() = default;
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  ~SegmentReader() { close(); }

  // The bytes from cursor `at` of the segment that starts at `seg_start` (at most `max` of
  // them); empty when they cannot be read here, and the caller reads them otherwise.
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
      seg_start_ = seg_start;
    }
    if (buf_.size() < max) buf_.reset(new char[max], max);
    ssize_t n;
    do n = ::pread(fd_, buf_.data(), static_cast<size_t>(max), static_cast<off_t>(at - seg_start));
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

}  // namespace

struct Merger::Feed {
  Feed(std::string n, std::filesystem::path d) : name(std::move(n)), reader(d), dir(std::move(d)) {}
  std::string name;
  zarv_store::LogReader reader;
  uint64_t pos = 0;
  uint64_t head = 0;    // this pass's end
  bool drained = true;  // nothing more to read this pass
  bool index_started = false;
  std::vector<zarv_store::IndexRecord> index;  // from index_at on
  size_t index_at = 0;
  zarv_text::Stripper stripper;
  std::filesystem::path dir;
  std::vector<zarv_store::Segment> segments;  // as listed at this pass's start
  SegmentReader segment;
  zarv_store::Chunk chunk;  // the bytes read last, when the segment could not be read directly
  std::string_view bytes;   // the bytes read last: `segment`'s, or `chunk`
  uint64_t bytes_start = 0;
  std::string partial;      // the line not finished yet, when it began in an earlier chunk
  bool in_line = false;
  uint64_t line_cursor = 0;
  int64_t line_time = 0;
  std::vector<Line> ready;  // from ready_at on; refilled only once all were handed over
  size_t ready_at = 0;
  bool has_ready() const { return ready_at < ready.size(); }
  size_t held = 0;  // bytes in `ready` and `partial`
  size_t id = 0;
};

Merger::Merger(std::vector<Port> ports, std::function<int64_t()> now, uint64_t read_max)
    : now_(std::move(now)), read_max_(std::max<uint64_t>(read_max, 1)) {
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
size_t first_control(std::string_view s) {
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

}  // namespace

// Finishes the line in `partial` (its bytes came in more than one chunk, or it needs the
// filter), in a copy of its own.
void Merger::complete(Feed& f) {
  Line& l = f.ready.emplace_back();
  l.owned = true;
  std::optional<size_t> plain;
  if (f.stripper.state() == zarv_text::Stripper::State::Normal) plain = plain_length(f.partial);
  if (plain) {
    l.own.assign(f.partial, 0, *plain);
  } else {
    l.own = f.stripper.filter(f.partial);
    std::erase_if(l.own, [](char c) { return c == '\b' || c == '\r'; });
    while (!l.own.empty() && l.own.back() == '\n') l.own.pop_back();
  }
  l.line = MergedLine{f.id, f.line_time, f.line_cursor, {}};
  f.held += l.own.size();
  f.held -= std::min(f.held, f.partial.size());
  f.partial.clear();
  f.in_line = false;
}

zarv_base::Status Merger::refill(Feed& f, bool follow) {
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
    }
    f.ready.clear();
    f.ready_at = 0;
    uint64_t start = f.bytes_start, end = start + f.bytes.size();
    uint64_t from = start;
    if (!f.index_started) from = start > MERGE_INDEX_LOOKBACK ? start - MERGE_INDEX_LOOKBACK : 0;
    f.index_started = true;
    auto records = f.reader.index(from, end);
    if (!records) return fail(std::move(records.error()));
    if (f.index_at > 0 && f.index_at * 2 >= f.index.size()) {
      f.index.erase(f.index.begin(), f.index.begin() + static_cast<std::ptrdiff_t>(f.index_at));
      f.index_at = 0;
    }
    for (const auto& r : *records)
      if (f.index.size() == f.index_at || r.cursor > f.index.back().cursor) f.index.push_back(r);

    std::string_view data = f.bytes;
    uint64_t at = start;
    while (!data.empty()) {
      // The usual console line has no control byte before its CRs and LF: one scan finds both
      // its end and that it needs no filter.
      std::optional<size_t> plain;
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
      if (!plain) {
        found = std::memchr(data.data(), '\n', data.size());
        len = found ? static_cast<size_t>(static_cast<const char*>(found) - data.data()) + 1 : data.size();
      }
      if (!f.in_line) {
        while (f.index.size() - f.index_at >= 2 && f.index[f.index_at + 1].cursor <= at) ++f.index_at;
        bool timed = f.index.size() > f.index_at && f.index[f.index_at].cursor <= at;
        f.line_time = timed ? f.index[f.index_at].time : now_();
        f.line_cursor = at;
        f.in_line = true;
      }
      std::string_view piece = data.substr(0, len);
      if (plain) {
        // A whole plain line in this chunk: handed over as a view, no copy.
        Line& l = f.ready.emplace_back();
        l.line = MergedLine{f.id, f.line_time, f.line_cursor, piece.substr(0, *plain)};
        f.held += *plain;
        f.in_line = false;
      } else {
        f.partial.append(piece);
        f.held += len;
        if (found) complete(f);
      }
      at += len;
      data.remove_prefix(len);
    }
    f.pos = end;
    peak_held_ = std::max(peak_held_, f.held);
  }
  if (f.drained && !f.has_ready() && f.in_line && !follow) {
    f.ready.clear();
    f.ready_at = 0;
    complete(f);
  }
  return {};
}

zarv_base::Status Merger::pass(bool follow, const std::function<void(const MergedLine&)>& emit) {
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
    for (auto& f : feeds_) {
      if (!f->has_ready()) {
        if (auto st = refill(*f, follow); !st) return st;
        if (!f->has_ready()) continue;
      }
      // Strictly earlier only: equal times go to the port first in name order.
      if (!best || f->ready[f->ready_at].line.time < best->ready[best->ready_at].line.time) best = f.get();
    }
    if (!best) return {};
    Line& l = best->ready[best->ready_at++];
    if (l.owned) l.line.text = l.own;
    emit(l.line);
    best->held -= std::min(best->held, l.line.text.size());
  }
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
  // One resize and plain copies: this runs for every line printed.
  size_t n = (tty ? DIM.size() + PLAIN.size() : 0) + clock.size() + 1 + padded_name.size() + BAR.size() +
             line.text.size() + 1;
  size_t at = out.size();
  out.resize(at + n);
  char* p = out.data() + at;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (tty) put(DIM);
  put(clock);
  if (tty) put(PLAIN);
  *p++ = ' ';
  put(padded_name);
  put(BAR);
  put(line.text);
  *p = '\n';
}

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
  Output out(stdout_sink());
  bool tty = ::isatty(STDOUT_FILENO) == 1;
  ClockText clock;
  // Each port's name padded once, and one line buffer reused: the merge writes millions.
  std::vector<std::string> padded;
  for (size_t p = 0; p < dirs.size(); ++p) padded.push_back(fmt::format("{:<{}}", merger.name(p), width));
  auto emit = [&](const MergedLine& l) {
    const std::string& at = clock(l.time);
    const std::string& name = padded[l.port];
    // Written straight into the output's buffer: the merge writes millions of lines.
    append_merged_line(out.room(at.size() + name.size() + l.text.size() + 16), l, at, name, tty);
  };
  for (;;) {
    if (auto st = merger.pass(follow, emit); !st) return fail(std::move(st.error()));
    out.flush();
    if (!follow) return uint8_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace zarv::log
