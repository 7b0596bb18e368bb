#include "zarv/log/merge.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// A window of one segment's recording mapped into memory: the merge reads most bytes in place
// instead of copying them in. A segment's bytes never change once written and its file only
// grows, so a window within the size seen when mapping stays readable, even after the
// segment is pruned.
class Window {
 public:
  static constexpr uint64_t SIZE = 4u << 20;

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { unmap(); }

  // The bytes from cursor `at` of the segment that starts at `seg_start` (at most `max` of
  // them); empty when they cannot be mapped, and the caller reads them instead.
  std::string_view view(const std::filesystem::path& dir, uint64_t seg_start, uint64_t at, uint64_t max) {
    if (max == 0) return {};
    if (!base_ || seg_start != seg_start_ || at < from_ || at + max > from_ + len_) map(dir, seg_start, at, max);
    if (!base_ || at < from_ || at >= from_ + len_) return {};
    size_t off = static_cast<size_t>(at - from_);
    return {static_cast<const char*>(base_) + off, static_cast<size_t>(std::min<uint64_t>(max, len_ - off))};
  }

 private:
  void map(const std::filesystem::path& dir, uint64_t seg_start, uint64_t at, uint64_t max) {
    unmap();
    const auto path = dir / zarv_store::segment_raw_name(seg_start);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t off = (at - seg_start) / page * page;
    uint64_t want = std::max<uint64_t>(SIZE, at - seg_start - off + max);
    uint64_t len = off < size ? std::min(want, size - off) : 0;
    if (len > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                       static_cast<off_t>(off));
      if (p != MAP_FAILED) {
        base_ = p;
        len_ = len;
        seg_start_ = seg_start;
        from_ = seg_start + off;
      }
    }
    ::close(fd);
  }
  void unmap() {
    if (base_) ::munmap(base_, static_cast<size_t>(len_));
    base_ = nullptr;
    len_ = 0;
  }

  void* base_ = nullptr;
  uint64_t len_ = 0;
  uint64_t seg_start_ = 0;
  uint64_t from_ = 0;  // the cursor of the window's first byte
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
  Window window;
  zarv_store::Chunk chunk;  // the bytes read last, when they could not be mapped
  std::string_view bytes;   // the bytes read last: mapped, or `chunk`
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
    std::string_view mapped;
    auto seg = std::find_if(f.segments.begin(), f.segments.end(), [&](const auto& s) { return s.end() > f.pos; });
    if (seg != f.segments.end() && seg->start <= f.pos)
      mapped = f.window.view(f.dir, seg->start, f.pos, std::min(want, seg->end() - f.pos));
    if (!mapped.empty()) {
      f.bytes = mapped;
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
      if (auto st = refill(*f, follow); !st) return st;
      if (!f->has_ready()) continue;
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
  if (tty) out += "\x1b[2m";
  out += clock;
  if (tty) out += "\x1b[0m";
  out += ' ';
  out += padded_name;
  out += " │ ";
  out += line.text;
  out += '\n';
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
