#include "text/line.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

namespace {

// Printable ASCII and TAB are shown as they are; bytes from 0x80 need a UTF-8 check.
enum : uint8_t { CLEAN = 0, NEWLINE = 1, HIGH = 2, UNCLEAN = 3 };
constexpr std::array<uint8_t, 256> BYTE_CLASS = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') t[b] = NEWLINE;
    else if (b >= 0x80) t[b] = HIGH;
    else if ((b < 0x20 && b != '\t') || b == 0x7f) t[b] = UNCLEAN;
    else t[b] = CLEAN;
  }
  return t;
}();

}  // namespace

size_t clean_run(std::string_view bytes, size_t max_line) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t line_start = 0, run_end = 0, i = 0;
  bool high = false;
#ifndef __SSE2__
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
#endif
  while (i < n) {
#ifdef __SSE2__
    // Sixteen bytes at a time: skip to the first one that is not plain printable ASCII.
    if (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Signed comparison: below 0x20 and from 0x80 on both count as less than 0x20.
      __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
      if (mask == 0) {
        i += 16;
        if (i - line_start > max_line) break;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(mask));
      if (i - line_start > max_line) break;
    }
#else
    // Eight plain printable ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
      uint64_t x = w ^ (ONES * 0x7f);
      uint64_t del = (x - ONES) & ~x & HIGHS;
      if (((w & HIGHS) | below_space | del) == 0) {
        i += 8;
        if (i - line_start > max_line) break;
        continue;
      }
    }
#endif
    uint8_t c = BYTE_CLASS[p[i]];
    if (c == UNCLEAN) break;
    if (c == HIGH) high = true;
    ++i;
    if (i - line_start > max_line) break;
    if (c == NEWLINE) {
      line_start = i;
      run_end = i;
    }
  }
  if (high && run_end > 0) {
    size_t good = zarv_base::valid_utf8_prefix(bytes.substr(0, run_end));
    if (good < run_end) {
      // Only the whole lines before the first invalid sequence.
      size_t nl = bytes.substr(0, good).rfind('\n');
      run_end = nl == std::string_view::npos ? 0 : nl + 1;
    }
  }
  return run_end;
}

uint64_t LineText::cursor_at(size_t offset) const {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset,
                             [](size_t o, const Start& s) { return o < s.offset; });
  if (it == starts.begin()) return 0;
  --it;
  return it->cursor + (offset - it->offset);
}

void LineText::begin_line(uint64_t cursor) {
  size_t offset = text.size();
  if (!starts.empty() && starts.back().cursor + (offset - starts.back().offset) == cursor) return;
  starts.push_back(Start{offset, cursor});
}

// Splits a chunk into lines and hands each completed one to `emit` (cursor, its bytes
// without the newline; `state_` is the parser state at its start and must be advanced by
// emit). With `clean_runs`, whole lines that need no shaping go to emit in runs, newlines
// included, flagged as such.
template <class Emit>
void LineShaper::feed(std::string_view bytes, bool clean_runs, Emit&& emit) {
  while (!bytes.empty()) {
    if (clean_runs && pending_.empty() && !cut_ && state_.state() == Stripper::State::Normal) {
      size_t r = clean_run(bytes);
      if (r > 0) {
        emit(start_, bytes.substr(0, r), true);
        bytes.remove_prefix(r);
        next_ = next_ > UINT64_MAX - r ? UINT64_MAX : next_ + r;
        start_ = next_;
        continue;
      }
    }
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
      emit(start_, std::string_view(pending_).substr(0, pending_.size() - 1), false);
      pending_.clear();
      cut_ = false;
      start_ = next_;
    }
  }
}

void LineShaper::push(std::string_view bytes, std::span<const IndexRecord> index, std::vector<Line>& out) {
  feed(bytes, true, [&](uint64_t cursor, std::string_view raw, bool clean) {
    if (!clean) {
      out.push_back(Line{cursor, time_at(index, cursor), shaped(raw, state_), true});
      return;
    }
    // Whole lines that need no shaping, newlines included: each is its own text, which
    // spares a flood of plain lines the byte-by-byte shaping.
    while (!raw.empty()) {
      size_t nl = raw.find('\n');
      if (nl == std::string_view::npos) nl = raw.size();
      out.push_back(Line{cursor, time_at(index, cursor), std::string(raw.substr(0, nl)), true});
      const size_t len = std::min(nl + 1, raw.size());
      cursor += len;
      raw.remove_prefix(len);
    }
  });
}

void LineShaper::push_text(std::string_view bytes, LineText& out) {
  feed(bytes, true, [&](uint64_t cursor, std::string_view raw, bool clean) {
    out.begin_line(cursor);
    if (clean) {
      out.text.append(raw);  // whole lines, newlines included
      return;
    }
    state_.shape_line_raw(raw, scratch_);
    if (cut_) out.text.append(TRUNCATION_MARK);
    zarv_base::append_lossy_utf8(out.text, scratch_);
    out.text.push_back('\n');
  });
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
