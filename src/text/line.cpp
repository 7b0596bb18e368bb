#include "text/line.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace zarv_text {

using zarv_base::fail;

std::optional<int64_t> time_at(std::span<const IndexRecord> index, uint64_t cursor) {
  auto it = std::upper_bound(index.begin(), index.end(), cursor,
                             [](uint64_t c, const IndexRecord& r) { return c < r.cursor; });
  if (it == index.begin()) return std::nullopt;
  return std::prev(it)->time;
}

std::string LineShaper::shaped(std::string_view raw, Stripper& s) const {
  s.shape_line_raw(raw, scratch_);
  std::string text;
  if (cut_) text.assign(TRUNCATION_MARK);
  zarv_base::append_lossy_utf8(text, scratch_);
  return text;
}

void LineShaper::push(std::string_view bytes, std::span<const IndexRecord> index, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1 : bytes.size();
    std::string_view piece = bytes.substr(0, len);
    bytes.remove_prefix(len);

    for (std::string_view rest = piece; !rest.empty();) {
      std::string_view slice = rest.substr(0, SHAPER_SLICE);
      rest.remove_prefix(slice.size());
      if (pending_.size() + slice.size() > SHAPER_PENDING_MAX) {
        // A runaway line keeps only its newest bytes; the parser still reads the dropped
        // ones, so a sequence opened there goes on swallowing what follows.
        size_t drop = pending_.size() - SHAPER_KEEP;
        state_.skip(std::string_view(pending_).substr(0, drop));
        pending_.erase(0, drop);
        cut_ = true;
      }
      pending_.append(slice);
    }
    next_ = next_ > UINT64_MAX - len ? UINT64_MAX : next_ + len;

    if (piece.back() == '\n') {
      Line line;
      line.cursor = start_;
      line.time = time_at(index, start_);
      line.text = shaped(std::string_view(pending_).substr(0, pending_.size() - 1), state_);
      line.complete = true;
      out.push_back(std::move(line));
      pending_.clear();
      cut_ = false;
      start_ = next_;
    }
  }
}

void LineShaper::finish(std::span<const IndexRecord> index, std::vector<Line>& out) const {
  if (pending_.empty()) return;
  Stripper s = state_;
  out.push_back(Line{start_, time_at(index, start_), shaped(pending_, s), false});
}

std::optional<std::string> LineShaper::partial_text() const {
  if (pending_.empty()) return std::nullopt;
  Stripper s = state_;
  return shaped(pending_, s);
}

namespace {

// Walks [from, to) in pieces; `on_piece` gets the shaper (before the piece is pushed) and the
// piece's bytes and end cursor.
template <class OnPiece>
zarv_base::Status walk(const zarv_store::LogReader& reader, uint64_t from, uint64_t to, LineShaper& shaper,
                       OnPiece&& on_piece) {
  uint64_t e = from;
  while (e < to) {
    auto chunk = reader.read(e, std::min(to - e, RANGE_PIECE));
    if (!chunk) return fail(chunk.error());
    // Nothing more, or only bytes past the end of the range (after a gap).
    if (chunk->bytes.empty() || chunk->start >= to) break;
    if (chunk->start > e) shaper = LineShaper(chunk->start);
    std::string_view bytes = chunk->bytes;
    bytes = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), to - chunk->start)));
    uint64_t end = chunk->start + bytes.size();
    if (auto s = on_piece(bytes, end); !s) return s;
    e = end;
  }
  return {};
}

}  // namespace

zarv_base::Result<std::vector<Line>> lines(const zarv_store::LogReader& reader, uint64_t from, uint64_t to) {
  auto index = reader.index(from >= 4096 ? from - 4096 : 0, to);
  if (!index) return fail(index.error());
  std::vector<Line> out;
  LineShaper shaper(from);
  auto s = walk(reader, from, to, shaper, [&](std::string_view bytes, uint64_t) -> zarv_base::Status {
    shaper.push(bytes, *index, out);
    return {};
  });
  if (!s) return fail(s.error());
  shaper.finish(*index, out);
  return out;
}

zarv_base::Status each_line(const zarv_store::LogReader& reader, uint64_t from, uint64_t to,
                            const std::function<void(Line&)>& visit) {
  LineShaper shaper(from);
  std::vector<IndexRecord> index;
  std::vector<Line> out;
  auto s = walk(reader, from, to, shaper, [&](std::string_view bytes, uint64_t end) -> zarv_base::Status {
    uint64_t start = shaper.start();
    auto idx = reader.index(start >= 4096 ? start - 4096 : 0, end);
    if (!idx) return fail(idx.error());
    index = std::move(*idx);
    out.clear();
    shaper.push(bytes, index, out);
    for (Line& l : out) visit(l);
    return {};
  });
  if (!s) return s;
  out.clear();
  shaper.finish(index, out);
  for (Line& l : out) visit(l);
  return {};
}

}  // namespace zarv_text
