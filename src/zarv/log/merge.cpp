#include "zarv/log/merge.h"

#include <unistd.h>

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

// A line ready to be merged. Its text is a view: into the feed's current chunk for a plain
// line read whole (most of them), else into its own filtered copy. Lines live in a deque, which
// never moves them, and a chunk is replaced only once every line of it was handed over.
struct Merger::Line {
  MergedLine line;
  std::string own;
};

struct Merger::Feed {
  Feed(std::string n, std::filesystem::path dir) : name(std::move(n)), reader(std::move(dir)) {}
  std::string name;
  zarv_store::LogReader reader;
  uint64_t pos = 0;
  uint64_t head = 0;    // this pass's end
  bool drained = true;  // nothing more to read this pass
  bool index_started = false;
  std::deque<zarv_store::IndexRecord> index;
  zarv_text::Stripper stripper;
  zarv_store::Chunk chunk;  // the bytes read last
  std::string partial;      // the line not finished yet, when it began in an earlier chunk
  bool in_line = false;
  uint64_t line_cursor = 0;
  int64_t line_time = 0;
  std::deque<Line> ready;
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
  unsigned bad = 0;
  for (size_t i = 0; i < n; ++i) bad |= static_cast<unsigned>(p[i] < 0x20) | static_cast<unsigned>(p[i] == 0x7f);
  if (bad) return std::nullopt;
  return n;
}

}  // namespace

// Finishes the line in `partial` (its bytes came in more than one chunk, or it needs the
// filter), in a copy of its own.
void Merger::complete(Feed& f) {
  Line& l = f.ready.emplace_back();
  std::optional<size_t> plain;
  if (f.stripper.state() == zarv_text::Stripper::State::Normal) plain = plain_length(f.partial);
  if (plain) {
    l.own.assign(f.partial, 0, *plain);
  } else {
    l.own = f.stripper.filter(f.partial);
    std::erase_if(l.own, [](char c) { return c == '\b' || c == '\r'; });
    while (!l.own.empty() && l.own.back() == '\n') l.own.pop_back();
  }
  l.line = MergedLine{f.id, f.line_time, f.line_cursor, l.own};
  f.held += l.own.size();
  f.held -= std::min(f.held, f.partial.size());
  f.partial.clear();
  f.in_line = false;
}

zarv_base::Status Merger::refill(Feed& f, bool follow) {
  while (f.ready.empty() && !f.drained) {
    if (f.pos >= f.head) {
      f.drained = true;
      break;
    }
    auto chunk = f.reader.read(f.pos, std::min(read_max_, f.head - f.pos));
    if (!chunk) return fail(std::move(chunk.error()));
    if (chunk->bytes.empty()) {
      f.drained = true;
      break;
    }
    // Every line of the previous chunk was handed over (`ready` is empty): it can go.
    f.chunk = std::move(*chunk);
    uint64_t start = f.chunk.start, end = start + f.chunk.bytes.size();
    uint64_t from = start;
    if (!f.index_started) from = start > MERGE_INDEX_LOOKBACK ? start - MERGE_INDEX_LOOKBACK : 0;
    f.index_started = true;
    auto records = f.reader.index(from, end);
    if (!records) return fail(std::move(records.error()));
    for (const auto& r : *records)
      if (f.index.empty() || r.cursor > f.index.back().cursor) f.index.push_back(r);

    std::string_view data = f.chunk.bytes;
    uint64_t at = start;
    while (!data.empty()) {
      const void* found = std::memchr(data.data(), '\n', data.size());
      size_t len = found ? static_cast<size_t>(static_cast<const char*>(found) - data.data()) + 1 : data.size();
      if (!f.in_line) {
        while (f.index.size() >= 2 && f.index[1].cursor <= at) f.index.pop_front();
        bool timed = !f.index.empty() && f.index.front().cursor <= at;
        f.line_time = timed ? f.index.front().time : now_();
        f.line_cursor = at;
        f.in_line = true;
      }
      std::string_view piece = data.substr(0, len);
      std::optional<size_t> plain;
      if (found && f.partial.empty() && f.stripper.state() == zarv_text::Stripper::State::Normal)
        plain = plain_length(piece);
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
  if (f.drained && f.ready.empty() && f.in_line && !follow) complete(f);
  return {};
}

zarv_base::Status Merger::pass(bool follow, const std::function<void(const MergedLine&)>& emit) {
  for (auto& f : feeds_) {
    auto head = f->reader.head();
    if (!head) return fail(std::move(head.error()));
    f->head = *head;
    f->drained = false;
  }
  for (;;) {
    Feed* best = nullptr;
    for (auto& f : feeds_) {
      if (auto st = refill(*f, follow); !st) return st;
      if (f->ready.empty()) continue;
      // Strictly earlier only: equal times go to the port first in name order.
      if (!best || f->ready.front().line.time < best->ready.front().line.time) best = f.get();
    }
    if (!best) return {};
    emit(best->ready.front().line);
    best->held -= std::min(best->held, best->ready.front().line.text.size());
    best->ready.pop_front();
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
  std::string text;
  auto emit = [&](const MergedLine& l) {
    text.clear();
    append_merged_line(text, l, clock(l.time), padded[l.port], tty);
    out.write(text);
  };
  for (;;) {
    if (auto st = merger.pass(follow, emit); !st) return fail(std::move(st.error()));
    out.flush();
    if (!follow) return uint8_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace zarv::log
