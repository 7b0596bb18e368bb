#include "text/search.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/utf8.h"
#include "store/file_context.h"
#include "store/files.h"
#include "store/segment.h"
#include "text/line.h"
#include "text/stripper.h"

namespace zarv_text {

using zarv_base::fail;

std::string cut_hit_text(std::string text) {
  if (text.size() > HIT_TEXT_MAX) {
    text.resize(zarv_base::floor_char_boundary(text, HIT_TEXT_MAX));
    text += "…";
  }
  return text;
}

namespace {

std::string cut_hit_view(std::string_view text) {
  if (text.size() <= HIT_TEXT_MAX) return std::string(text);
  std::string out(text.substr(0, zarv_base::floor_char_boundary(text, HIT_TEXT_MAX)));
  out += "…";
  return out;
}

}  // namespace

bool multiline_safe(std::string_view p) {
  if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) return false;
  for (size_t i = p.find("(?"); i != std::string_view::npos; i = p.find("(?", i + 2)) {
    bool negate = false;
    for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
      if (p[j] == '-') negate = true;
      else if (p[j] == 'm' && negate) return false;
    }
  }
  return true;
}

namespace {

// The plain walk: every line shaped, then searched. Used for patterns that a search over many
// lines at once cannot serve, and when the recording changes under the fast search.
class WalkSearch {
 public:
  WalkSearch(const zarv_store::LogReader& reader, const re2::RE2& pattern, uint64_t limit, uint64_t context,
             const LineView& view)
      : reader_(reader), pattern_(pattern), view_(view), limit_(limit), context_(context) {
    // A viewed line can match where its own text does not: every line is looked at alone.
    if (!view_ && multiline_safe(pattern.pattern())) {
      auto m = std::make_unique<re2::RE2>("(?m)" + pattern.pattern(), pattern.options());
      if (m->ok()) multi_ = std::move(m);
    }
  }

  zarv_base::Result<Matches> run(uint64_t start, uint64_t end);

 private:
  // One line, in order: after-lists, the match, the preceding lines.
  zarv_base::Status line(uint64_t cursor, std::string text);
  zarv_base::Status lines_of_piece(const LineText& lt);
  void remember_last_lines(std::string_view span);
  zarv_base::Result<std::optional<int64_t>> time_of(uint64_t cursor);

  const zarv_store::LogReader& reader_;
  const re2::RE2& pattern_;
  const LineView& view_;
  std::unique_ptr<re2::RE2> multi_;
  uint64_t limit_, context_;
  std::deque<Hit> hits_;
  std::deque<std::string> preceding_;
  bool dropped_ = false;
  // The index records of the current piece, read only when a hit needs a time.
  uint64_t piece_from_ = 0, piece_end_ = 0;
  bool have_piece_ = false;
  std::optional<std::vector<IndexRecord>> piece_index_;
};

zarv_base::Result<std::optional<int64_t>> WalkSearch::time_of(uint64_t cursor) {
  if (!have_piece_) return std::optional<int64_t>();
  if (!piece_index_) {
    auto idx = reader_.index(piece_from_, piece_end_);
    if (!idx) return fail(idx.error());
    piece_index_ = std::move(*idx);
  }
  return time_at(*piece_index_, cursor);
}

zarv_base::Status WalkSearch::line(uint64_t cursor, std::string full) {
  bool matched = view_ ? re2::RE2::PartialMatch(view_(full), pattern_) : re2::RE2::PartialMatch(full, pattern_);
  std::string text = cut_hit_text(std::move(full));
  for (auto it = hits_.rbegin(); it != hits_.rend() && it->awaiting > 0; ++it) {
    it->after.push_back(text);
    --it->awaiting;
  }
  if (matched) {
    auto t = time_of(cursor);
    if (!t) return fail(t.error());
    Hit h;
    h.cursor = cursor;
    h.time = *t;
    h.text = text;
    h.before.assign(preceding_.begin(), preceding_.end());
    h.awaiting = context_;
    hits_.push_back(std::move(h));
    if (hits_.size() > limit_) {
      hits_.pop_front();
      dropped_ = true;
    }
  }
  if (context_ > 0) {
    preceding_.push_back(std::move(text));
    if (preceding_.size() > context_) preceding_.pop_front();
  }
  return {};
}

// The preceding-lines queue after a span of whole lines none of which matched.
void WalkSearch::remember_last_lines(std::string_view span) {
  if (context_ == 0 || span.empty()) return;
  std::vector<std::string_view> last;
  size_t end = span.size() - 1;  // the span's final newline
  while (last.size() < context_) {
    size_t nl = end == 0 ? std::string_view::npos : span.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    last.push_back(span.substr(begin, end - begin));
    if (begin == 0) break;
    end = nl;
  }
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    preceding_.push_back(cut_hit_view(*it));
    if (preceding_.size() > context_) preceding_.pop_front();
  }
}

// The completed lines of one piece. One search over all of them finds the candidate lines;
// the lines between need no work but keeping the last few as context.
zarv_base::Status WalkSearch::lines_of_piece(const LineText& lt) {
  std::string_view all = lt.text;
  auto one = [&](size_t l) -> std::pair<zarv_base::Status, size_t> {
    size_t nl = all.find('\n', l);
    return {line(lt.cursor_at(l), std::string(all.substr(l, nl - l))), nl + 1};
  };
  size_t p = 0;
  while (p < all.size()) {
    if (!multi_ || (!hits_.empty() && hits_.back().awaiting > 0)) {
      auto [st, next] = one(p);
      if (!st) return st;
      p = next;
      continue;
    }
    re2::StringPiece m;
    bool found = multi_->Match(re2::StringPiece(all.data(), all.size()), p, all.size(), re2::RE2::UNANCHORED, &m, 1);
    size_t s = found ? static_cast<size_t>(m.data() - all.data()) : all.size();
    // An empty match after the final newline belongs to no line.
    if (s >= all.size()) {
      remember_last_lines(all.substr(p));
      break;
    }
    size_t nl_before = s == 0 ? std::string_view::npos : all.rfind('\n', s - 1);
    size_t l = nl_before == std::string_view::npos || nl_before < p ? p : nl_before + 1;
    if (l > p) remember_last_lines(all.substr(p, l - p));
    auto [st, next] = one(l);
    if (!st) return st;
    p = next;
  }
  return {};
}

zarv_base::Result<Matches> WalkSearch::run(uint64_t start, uint64_t end) {
  LineShaper shaper(start);
  LineText lt;
  uint64_t e = start;
  while (e < end) {
    auto chunk = reader_.read(e, std::min(end - e, RANGE_PIECE));
    if (!chunk) return fail(chunk.error());
    if (chunk->bytes.empty() || chunk->start >= end) break;
    if (chunk->start > e) shaper = LineShaper(chunk->start);
    std::string_view bytes = chunk->bytes;
    bytes = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), end - chunk->start)));
    // The records a line of this piece takes its time from, as a plain walk reads them.
    piece_from_ = shaper.start() >= 4096 ? shaper.start() - 4096 : 0;
    piece_end_ = chunk->start + bytes.size();
    have_piece_ = true;
    piece_index_.reset();
    lt.clear();
    shaper.push_text(bytes, lt);
    if (auto s = lines_of_piece(lt); !s) return fail(s.error());
    e = piece_end_;
  }
  std::vector<Line> last;
  shaper.finish({}, last);
  for (Line& l : last) {
    if (auto s = line(l.cursor, std::move(l.text)); !s) return fail(s.error());
  }
  Matches m;
  m.hits.assign(std::make_move_iterator(hits_.begin()), std::make_move_iterator(hits_.end()));
  m.dropped = dropped_;
  return m;
}

// ---------------------------------------------------------------------------------------------
// The search over raw bytes. Most console lines are shown exactly as recorded: no control byte,
// valid UTF-8, not inside an escape sequence. For those the pattern's verdict on the raw bytes
// is final, so one pass of the expression over a large block of raw bytes finds them. Every
// other line needs shaping first; such a line can only match when its raw bytes hold one of the
// bytes that a character the pattern requires is made of, so a byte scan finds the few that
// need it. Lines are shaped into text only when they are kept (hits and their context), at the
// end, from their positions; the times of kept hits are looked up then too.

constexpr size_t LONG_LINE = SHAPER_PENDING_MAX;  // a longer line (with its newline) is cut
constexpr size_t FAST_BLOCK = 4u << 20;

// The escape parser's state over recorded bytes, as the shaper advances it: a line's newline is
// never fed to the parser.
inline Stripper::State parser_step(Stripper::State s, unsigned char b) {
  using State = Stripper::State;
  switch (s) {
    case State::Normal:
      return b == 0x1b ? State::Escape : State::Normal;
    case State::Escape:
      return b == '[' ? State::Csi : b == ']' ? State::Osc : State::Normal;
    case State::Csi:
      return b >= 0x40 && b <= 0x7e ? State::Normal : State::Csi;
    case State::Osc:
      return b == 0x07 ? State::Normal : b == 0x1b ? State::OscEscape : State::Osc;
    case State::OscEscape:
      return b == '\\' ? State::Normal : State::Osc;
  }
  return s;
}

Stripper::State parser_over(Stripper::State s, const char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (s == Stripper::State::Normal) {
      const void* e = std::memchr(p + i, 0x1b, n - i);
      if (!e) return s;
      i = static_cast<size_t>(static_cast<const char*>(e) - p);
    }
    unsigned char b = static_cast<unsigned char>(p[i++]);
    if (b != '\n') s = parser_step(s, b);
  }
  return s;
}

// The first byte at or after `p` that is one of `set` (at most four bytes); `n` when none is.
size_t find_any(const char* p, size_t n, const std::vector<unsigned char>& set) {
  if (set.size() == 1) {
    const void* f = std::memchr(p, set[0], n);
    return f ? static_cast<size_t>(static_cast<const char*>(f) - p) : n;
  }
  size_t i = 0;
#ifdef __SSE2__
  __m128i want[4];
  for (size_t k = 0; k < 4; ++k) want[k] = _mm_set1_epi8(static_cast<char>(set[std::min(k, set.size() - 1)]));
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, want[0]), _mm_cmpeq_epi8(v, want[1])),
                               _mm_or_si128(_mm_cmpeq_epi8(v, want[2]), _mm_cmpeq_epi8(v, want[3])));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i)
    if (std::find(set.begin(), set.end(), static_cast<unsigned char>(p[i])) != set.end()) return i;
  return n;
}

// The first byte that can make a line need shaping: a control byte other than TAB and LF, DEL,
// or a byte from 0x80 (whose line then needs a UTF-8 check); `n` when none is.
size_t find_odd(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f), tab = _mm_set1_epi8('\t'),
                lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed comparison: below 0x20 and from 0x80 on both count as less than 0x20.
    __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
    odd = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)), odd);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(p[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b >= 0x7f) return i;
  }
  return n;
}

// Bytes of which a shaped line that the pattern matches must hold at least one, chosen as the
// rarest such set in `sample`; empty when the pattern requires no character that can be told
// from raw bytes. A shaped text is made of the raw line's printable bytes (moved about by
// overwrites) plus U+FFFD for invalid sequences and the truncation mark of a cut line, which
// lines that need shaping are checked for separately (cut lines are always shaped).
struct Required {
  std::vector<unsigned char> scan;               // the rarest set, which the byte scan looks for
  std::vector<std::vector<unsigned char>> every;  // every set: a line must hold a byte of each
};

Required required_bytes(const re2::RE2& re, std::string_view sample) {
  re2::FilteredRE2 f;
  int id = 0;
  if (f.Add(re.pattern(), re.options(), &id) != re2::RE2::NoError) return {};
  std::vector<std::string> atoms;
  f.Compile(&atoms);
  if (atoms.empty()) return {};
  Required out;
  // The atoms are lower-cased: a character of one stands for every character whose lower case
  // it is.
  std::array<size_t, 256> freq{};
  for (unsigned char b : sample) ++freq[b];
  std::vector<unsigned char> best;
  size_t best_count = SIZE_MAX;
  for (int c = 0x20; c < 0x7f; ++c) {
    std::vector<int> without;
    bool used = false;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (atoms[i].find(static_cast<char>(c)) == std::string::npos) without.push_back(static_cast<int>(i));
      else used = true;
    }
    if (!used) continue;
    std::vector<int> passing;
    f.AllPotentials(without, &passing);
    if (!passing.empty()) continue;  // the pattern can match without this character
    std::vector<unsigned char> set = {static_cast<unsigned char>(c)};
    if (c >= 'a' && c <= 'z') set.push_back(static_cast<unsigned char>(c - 'a' + 'A'));
    // Characters outside ASCII whose lower case is ASCII: KELVIN SIGN, LATIN CAPITAL LETTER I
    // WITH DOT ABOVE, LATIN SMALL LETTER LONG S; a byte of each stands for it.
    if (c == 'k') set.push_back(0xAA);
    if (c == 'i') set.push_back(0xC4);
    if (c == 's') set.push_back(0xC5);
    size_t count = 0;
    for (unsigned char b : set) count += freq[b];
    if (count < best_count) {
      best_count = count;
      best = set;
    }
    out.every.push_back(std::move(set));
  }
  out.scan = std::move(best);
  return out;
}

// A pattern that is one case-sensitive run of plain characters: its matches are the needle's
// occurrences, found by a byte scan for its rarest byte and a compare, without the expression
// engine and its cost per match.
struct Literal {
  std::string needle;
  size_t rare = 0;  // offset of the needle's rarest byte
};

std::optional<Literal> literal_of(const re2::RE2& re) {
  const std::string& p = re.pattern();
  const re2::RE2::Options& o = re.options();
  if (p.empty() || !o.case_sensitive() || o.encoding() != re2::RE2::Options::EncodingUTF8) return std::nullopt;
  if (!o.literal() && p.find_first_of("\\^$.|?*+()[]{}") != std::string::npos) return std::nullopt;
  if (p.find('\n') != std::string::npos) return std::nullopt;
  return Literal{p, 0};
}

void choose_rare(Literal& lit, std::string_view sample) {
  std::array<size_t, 256> freq{};
  for (unsigned char b : sample) ++freq[b];
  for (size_t i = 1; i < lit.needle.size(); ++i)
    if (freq[static_cast<unsigned char>(lit.needle[i])] < freq[static_cast<unsigned char>(lit.needle[lit.rare])]) lit.rare = i;
}

// The first occurrence of the needle in [p, p + n); `n` when there is none.
size_t find_literal(const char* p, size_t n, const Literal& lit) {
  const size_t len = lit.needle.size();
  if (n < len) return n;
  const char want = lit.needle[lit.rare];
  const char* from = p + lit.rare;
  const char* const last = p + (n - len) + lit.rare;  // the last place the rare byte can be
  while (from <= last) {
    const char* f = static_cast<const char*>(std::memchr(from, want, static_cast<size_t>(last - from) + 1));
    if (!f) return n;
    const char* start = f - lit.rare;
    if (std::memcmp(start, lit.needle.data(), len) == 0) return static_cast<size_t>(start - p);
    from = f + 1;
  }
  return n;
}

// The oracle walk reads a range in pieces: per stretch of one segment, RANGE_PIECE bytes from
// where reading that segment began. A line takes its time from the index records of the piece
// that completes it, and a cut line keeps what that slicing leaves: both follow these pieces.
struct Span {
  uint64_t begin = 0, end = 0;  // within [start, end) of the search
  uint64_t segment = 0;         // start of the segment file
};

// One line, before it is shaped.
struct LineRef {
  uint64_t cursor = 0;  // first byte
  uint64_t end = 0;     // its newline, or the end of the unfinished last line
  Stripper::State state = Stripper::State::Normal;
  std::shared_ptr<const std::string> text;  // already shaped and cut (lines shaped while searching)
};

// Up to SEARCH_CONTEXT_MAX lines in place: a dense pattern makes a hit of nearly every line,
// and all but the newest few are dropped again.
struct LineRefs {
  std::array<LineRef, SEARCH_CONTEXT_MAX> lines;
  uint8_t size = 0;
  void push(const LineRef& r) { lines[size++] = r; }
  const LineRef* begin() const { return lines.data(); }
  const LineRef* end() const { return lines.data() + size; }
};

struct HitRef {
  LineRef line;
  LineRefs before, after;
  uint64_t awaiting = 0;
};

// The newest `limit` hits in slots that are reused: a dense pattern makes a hit of nearly every
// line, and a hit costs no allocation. Grows up to the limit, then overwrites the oldest.
class HitRing {
 public:
  explicit HitRing(uint64_t limit) : limit_(limit) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // 0 is the oldest.
  HitRef& operator[](size_t i) {
    size_t k = first_ + i;
    return slots_[k < slots_.size() ? k : k - slots_.size()];
  }
  HitRef& newest() { return (*this)[size_ - 1]; }
  // A cleared slot for a new hit (limit > 0); `dropped` when the oldest hit gave it up.
  HitRef& push(bool& dropped) {
    HitRef* h;
    if (size_ < limit_) {
      if (slots_.size() == size_) slots_.emplace_back();
      h = &slots_[size_++];
    } else {
      h = &slots_[first_];
      first_ = first_ + 1 == slots_.size() ? 0 : first_ + 1;
      dropped = true;
    }
    h->before.size = 0;
    h->after.size = 0;
    return *h;
  }

 private:
  uint64_t limit_;
  std::vector<HitRef> slots_;
  size_t first_ = 0, size_ = 0;
};

// The last few lines, oldest first, for the next hit to take as its preceding lines.
class LastLines {
 public:
  explicit LastLines(uint64_t keep) : keep_(static_cast<size_t>(std::min<uint64_t>(keep, SEARCH_CONTEXT_MAX))) {}
  void push(const LineRef& r) {
    lines_[(first_ + size_) % SEARCH_CONTEXT_MAX] = r;
    if (size_ < keep_) ++size_;
    else first_ = (first_ + 1) % SEARCH_CONTEXT_MAX;
  }
  void copy_to(LineRefs& out) const {
    for (size_t i = 0; i < size_; ++i) out.push(lines_[(first_ + i) % SEARCH_CONTEXT_MAX]);
  }

 private:
  std::array<LineRef, SEARCH_CONTEXT_MAX> lines_;
  size_t keep_, first_ = 0, size_ = 0;
};

class FastSearch {
 public:
  FastSearch(const zarv_store::LogReader& reader, const re2::RE2& pattern, const re2::RE2& multi, uint64_t limit,
             uint64_t context, size_t block)
      : reader_(reader), pattern_(pattern), multi_(multi), limit_(limit), context_(context),
        block_(std::max<size_t>(block, 64)), hits_(limit), preceding_(context) {}

  // nullopt: the recording changed under the search (a segment vanished); the caller walks.
  zarv_base::Result<std::optional<Matches>> run(uint64_t start, uint64_t end);

 private:
  struct Vanished {};

  // Bytes [from, to) of one stream into `out`; false when a file vanished.
  zarv_base::Result<bool> read(uint64_t from, uint64_t to, std::string& out);
  zarv_base::Result<bool> read_into(uint64_t from, uint64_t to, char* out);
  const Span& span_at(uint64_t cursor) const;
  uint64_t piece_begin(uint64_t cursor) const;
  uint64_t piece_end(uint64_t cursor) const;

  zarv_base::Result<bool> stream(size_t first, size_t last, bool final);
  void region(size_t from, size_t to);
  void gap(size_t from, size_t to);
  void emit(const LineRef& ref, bool matched);
  bool decide(size_t l, size_t nl, Stripper::State st, size_t raw_start, size_t raw_end);
  Stripper::State state_at(size_t rel);
  zarv_base::Result<bool> slow_line(uint64_t at, uint64_t stream_end, bool final, uint64_t& next);
  zarv_base::Result<bool> finish(Matches& out);
  zarv_base::Result<std::string> text_of(const LineRef& ref);
  zarv_base::Result<std::optional<int64_t>> time_of(const LineRef& ref);

  const zarv_store::LogReader& reader_;
  const re2::RE2& pattern_;
  const re2::RE2& multi_;
  uint64_t limit_, context_;
  size_t block_;

  std::vector<Span> spans_;
  std::vector<std::pair<uint64_t, zarv_store::File>> files_;  // open segment files
  std::optional<Required> required_;
  std::optional<Literal> literal_;
  // The index records read last, for the times of kept hits.
  struct IndexRange {
    uint64_t from = 0, to = 0;
    std::vector<IndexRecord> records;
  };
  std::optional<IndexRange> index_;
  // The start of the line open at a piece's first byte, by that byte.
  std::pair<uint64_t, uint64_t> open_at_{UINT64_MAX, 0};
  std::string back_;
  uint64_t stream_begin_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> streams_;

  // The block being searched: bytes from cursor `base_`.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, len_ = 0;
  uint64_t base_ = 0;
  // Parser state at `track_` (a cursor); it only moves forward.
  uint64_t track_ = 0;
  Stripper::State track_state_ = Stripper::State::Normal;

  HitRing hits_;
  LastLines preceding_;
  bool dropped_ = false;
  std::string scratch_, text_;
};

const Span& FastSearch::span_at(uint64_t cursor) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), cursor,
                             [](uint64_t c, const Span& s) { return c < s.begin; });
  return *std::prev(it);
}

uint64_t FastSearch::piece_begin(uint64_t cursor) const {
  const Span& s = span_at(cursor);
  return s.begin + (cursor - s.begin) / RANGE_PIECE * RANGE_PIECE;
}

uint64_t FastSearch::piece_end(uint64_t cursor) const {
  const Span& s = span_at(cursor);
  return std::min(s.end, piece_begin(cursor) + RANGE_PIECE);
}

zarv_base::Result<bool> FastSearch::read_into(uint64_t from, uint64_t to, char* out) {
  while (from < to) {
    const Span& s = span_at(from);
    uint64_t n = std::min(to, s.end) - from;
    auto f = std::find_if(files_.begin(), files_.end(), [&](const auto& e) { return e.first == s.segment; });
    const auto path = reader_.dir() / zarv_store::segment_raw_name(s.segment);
    if (f == files_.end()) {
      auto opened = zarv_store::open_recording(path);
      if (!opened) {
        if (opened.error().kind() == zarv_base::ErrorKind::NotFound) return false;
        return fail(std::move(opened.error())
                        .add_context(zarv_store::port_file_context("reading the recording", reader_.dir(), path)));
      }
      if (files_.size() >= 4) files_.erase(files_.begin());
      files_.emplace_back(s.segment, std::move(*opened));
      f = std::prev(files_.end());
    }
    auto got = zarv_store::read_at(f->second.get(), out, static_cast<size_t>(n), from - s.segment);
    if (!got)
      return fail(std::move(got.error())
                      .add_context(zarv_store::port_file_context("reading the recording", reader_.dir(), path)));
    if (*got < n) return false;  // the file shrank
    out += n;
    from += n;
  }
  return true;
}

zarv_base::Result<bool> FastSearch::read(uint64_t from, uint64_t to, std::string& out) {
  out.resize(static_cast<size_t>(to - from));
  return read_into(from, to, out.data());
}

Stripper::State FastSearch::state_at(size_t rel) {
  uint64_t target = base_ + rel;
  if (target > track_) {
    track_state_ = parser_over(track_state_, buf_.get() + (track_ - base_), static_cast<size_t>(target - track_));
    track_ = target;
  }
  return track_state_;
}

void FastSearch::emit(const LineRef& ref, bool matched) {
  for (size_t i = hits_.size(); i > 0 && hits_[i - 1].awaiting > 0; --i) {
    HitRef& h = hits_[i - 1];
    h.after.push(ref);
    --h.awaiting;
  }
  if (matched) {
    if (limit_ == 0) {
      dropped_ = true;
    } else {
      HitRef& h = hits_.push(dropped_);
      h.line = ref;
      preceding_.copy_to(h.before);
      h.awaiting = context_;
    }
  }
  if (context_ > 0) preceding_.push(ref);
}

// Lines [from, to) of the block, none of which matches: only those that earlier hits take as
// following lines and the last few, which later hits may take as preceding lines, are noted.
void FastSearch::gap(size_t from, size_t to) {
  const char* b = buf_.get();
  size_t y = from;
  while (y < to && !hits_.empty() && hits_.newest().awaiting > 0) {
    size_t nl = static_cast<size_t>(static_cast<const char*>(std::memchr(b + y, '\n', to - y)) - b);
    emit(LineRef{base_ + y, base_ + nl, state_at(y), nullptr}, false);
    y = nl + 1;
  }
  if (y >= to || context_ == 0) return;
  // The last lines of [y, to), newest first.
  size_t starts[SEARCH_CONTEXT_MAX];
  size_t k = 0, e = to;
  while (k < context_ && e > y) {
    const void* nl = e - 1 > y ? memrchr(b + y, '\n', e - 1 - y) : nullptr;
    size_t s = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) + 1 : y;
    starts[k++] = s;
    e = s;
  }
  while (k > 0) {
    size_t s = starts[--k];
    size_t nl = static_cast<size_t>(static_cast<const char*>(std::memchr(b + s, '\n', to - s)) - b);
    emit(LineRef{base_ + s, base_ + nl, state_at(s), nullptr}, false);
  }
}

bool FastSearch::decide(size_t l, size_t nl, Stripper::State st, size_t raw_start, size_t raw_end) {
  std::string_view raw(buf_.get() + l, nl - l);
  bool clean = st == Stripper::State::Normal && clean_run(std::string_view(buf_.get() + l, nl + 1 - l)) == nl + 1 - l;
  if (clean) {
    if (raw_start >= l && raw_start <= nl && raw_end <= nl) return true;
    if (raw_start > nl) return false;
    return re2::RE2::PartialMatch(raw, pattern_);
  }
  if (!required_->scan.empty()) {
    uint64_t held[4] = {0, 0, 0, 0};
    for (unsigned char c : raw) held[c >> 6] |= uint64_t{1} << (c & 63);
    auto has = [&](unsigned char c) { return (held[c >> 6] >> (c & 63)) & 1; };
    for (const auto& set : required_->every)
      if (std::none_of(set.begin(), set.end(), has)) return false;
  }
  Stripper s(st);
  s.shape_line_raw(raw, scratch_);
  text_.clear();
  zarv_base::append_lossy_utf8(text_, scratch_);
  return re2::RE2::PartialMatch(text_, pattern_);
}

// Whole lines [from, to) of the block, none of them cut.
void FastSearch::region(size_t from, size_t to) {
  const char* b = buf_.get();
  const re2::StringPiece all(b, to);
  size_t raw_start = 0, raw_end = 0;
  bool raw_valid = false;
  size_t odd = 0;
  bool odd_valid = false;
  size_t x = from;
  while (x < to) {
    size_t pos;
    if (required_->scan.empty() && state_at(x) != Stripper::State::Normal) {
      pos = x;  // a line that starts inside a sequence
    } else {
      if (!raw_valid || raw_start < x) {
        re2::StringPiece m;
        if (literal_) {
          raw_start = x + find_literal(b + x, to - x, *literal_);
          raw_end = raw_start < to ? raw_start + literal_->needle.size() : to;
        } else if (multi_.Match(all, x, to, re2::RE2::UNANCHORED, &m, 1)) {
          raw_start = static_cast<size_t>(m.data() - b);
          raw_end = raw_start + m.size();
        } else {
          raw_start = raw_end = to;
        }
        raw_valid = true;
      }
      if (!odd_valid || odd < x) {
        odd = required_->scan.empty() ? x + find_odd(b + x, to - x) : x + find_any(b + x, to - x, required_->scan);
        odd_valid = true;
      }
      pos = std::min(raw_start, odd);
    }
    // An empty match after the final newline belongs to no line.
    if (pos >= to) {
      gap(x, to);
      break;
    }
    const void* before = pos == x ? nullptr : memrchr(b + x, '\n', pos - x);
    size_t l = before ? static_cast<size_t>(static_cast<const char*>(before) - b) + 1 : x;
    gap(x, l);
    size_t nl = static_cast<size_t>(static_cast<const char*>(std::memchr(b + pos, '\n', to - pos)) - b);
    Stripper::State st = state_at(l);
    bool matched = decide(l, nl, st, raw_valid ? raw_start : to, raw_end);
    emit(LineRef{base_ + l, base_ + nl, st, nullptr}, matched);
    x = nl + 1;
  }
  state_at(to);
}

// A line that is cut, or unfinished at the end: shaped as the walk shapes it, from the pieces the
// walk reads.
zarv_base::Result<bool> FastSearch::slow_line(uint64_t at, uint64_t stream_end, bool final, uint64_t& next) {
  LineShaper shaper(at, track_state_);
  std::vector<Line> out;
  std::string piece;
  uint64_t x = at;
  next = stream_end;
  while (x < stream_end && out.empty()) {
    uint64_t pe = std::min(piece_end(x), stream_end);
    auto ok = read(x, pe, piece);
    if (!ok) return fail(ok.error());
    if (!*ok) return false;
    size_t nl = piece.find('\n');
    if (nl != std::string::npos) {
      piece.resize(nl + 1);
      next = x + nl + 1;
    }
    shaper.push(piece, {}, out);
    x += piece.size();
  }
  track_ = next;
  track_state_ = shaper.state();
  if (out.empty()) {
    if (!final) return true;  // an unfinished line before a hole is no line
    shaper.finish({}, out);
    if (out.empty()) return true;
  }
  bool matched = re2::RE2::PartialMatch(out[0].text, pattern_);
  emit(LineRef{at, out[0].complete ? next - 1 : stream_end, Stripper::State::Normal,
               std::make_shared<const std::string>(cut_hit_text(std::move(out[0].text)))},
       matched);
  return true;
}

// The lines of one run of contiguous spans.
zarv_base::Result<bool> FastSearch::stream(size_t first, size_t last, bool final) {
  const uint64_t begin = spans_[first].begin, end = spans_[last].end;
  track_ = begin;
  track_state_ = Stripper::State::Normal;
  uint64_t p = begin;
  while (p < end) {
    // A block of whole lines from p (a line start), grown while it holds no newline yet.
    size_t want = block_;
    for (;;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(want, end - p));
      if (cap_ < n) {
        buf_.reset(new char[n]);  // no zero-fill: every byte is read into
        cap_ = n;
      }
      auto ok = read_into(p, p + n, buf_.get());
      if (!ok) return fail(ok.error());
      if (!*ok) return false;
      base_ = p;
      len_ = n;
      if (!required_) {
        const std::string_view sample(buf_.get(), std::min<size_t>(n, 1u << 20));
        required_ = required_bytes(pattern_, sample);
        literal_ = literal_of(pattern_);
        if (literal_) choose_rare(*literal_, sample);
      }
      if (n == end - p || memrchr(buf_.get(), '\n', n) || n > LONG_LINE) break;
      want = LONG_LINE + 1;
    }
    const char* b = buf_.get();
    const void* lastnl = memrchr(b, '\n', len_);
    size_t q = lastnl ? static_cast<size_t>(static_cast<const char*>(lastnl) - b) + 1 : 0;
    // The first cut line among the whole lines, if any.
    size_t x = 0, cut = q;
    while (x < q) {
      const void* nl = memrchr(b + x, '\n', std::min(LONG_LINE, q - x));
      if (!nl) {
        cut = x;
        break;
      }
      x = static_cast<size_t>(static_cast<const char*>(nl) - b) + 1;
    }
    region(0, cut);
    if (cut < q || q == 0) {
      // A cut line, or the rest of the stream without a newline.
      uint64_t at = base_ + cut, next = end;
      if (cut == q && len_ - q <= LONG_LINE && p + len_ == end) {
        // A short unfinished line: the last line of the search, or dropped before a hole.
        if (final && len_ > q) {
          Stripper::State st = state_at(q);
          std::string_view raw(b + q, len_ - q);
          Stripper s(st);
          s.shape_line_raw(raw, scratch_);
          std::string text;
          zarv_base::append_lossy_utf8(text, scratch_);
          bool matched = re2::RE2::PartialMatch(text, pattern_);
          emit(LineRef{at, end, st, std::make_shared<const std::string>(cut_hit_text(std::move(text)))}, matched);
        }
        return true;
      }
      auto ok = slow_line(at, end, final, next);
      if (!ok) return fail(ok.error());
      if (!*ok) return false;
      p = next;
    } else {
      p = base_ + q;
    }
  }
  return true;
}

zarv_base::Result<std::string> FastSearch::text_of(const LineRef& ref) {
  if (ref.text) return *ref.text;
  std::string raw;
  auto ok = read(ref.cursor, ref.end, raw);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(zarv_base::ErrorKind::NotFound, "vanished");
  Stripper s(ref.state);
  s.shape_line_raw(raw, scratch_);
  std::string text;
  zarv_base::append_lossy_utf8(text, scratch_);
  return cut_hit_text(std::move(text));
}

// The time the walk gives a line: from the index records of the piece that completes it, read
// from the start of the line open when that piece began (less 4096 bytes).
zarv_base::Result<std::optional<int64_t>> FastSearch::time_of(const LineRef& ref) {
  uint64_t last = ref.end;  // the newline, or the end of an unfinished line
  auto st = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return ref.cursor >= s.first && ref.cursor < s.second; });
  if (st == streams_.end()) return std::optional<int64_t>();
  if (last >= st->second) last = st->second - 1;
  uint64_t pb = piece_begin(last), pe = piece_end(last);
  uint64_t open = ref.cursor;
  if (pb > ref.cursor) {
    open = ref.cursor;
  } else if (pb == open_at_.first) {
    open = open_at_.second;
  } else if (pb > st->first) {
    // The line that was open at pb: back from pb to the newline before it, which is mostly
    // near.
    open = st->first;
    uint64_t step = 4096;
    for (uint64_t to = pb; to > st->first; step = 65536) {
      uint64_t from = to - std::min<uint64_t>(to - st->first, step);
      auto ok = read(from, to, back_);
      if (!ok) return fail(ok.error());
      if (!*ok) return fail(zarv_base::ErrorKind::NotFound, "vanished");
      size_t nl = back_.rfind('\n');
      if (nl != std::string::npos) {
        open = from + nl + 1;
        break;
      }
      to = from;
    }
    open_at_ = {pb, open};
  } else {
    open = pb;
  }
  // Hits close together take their times from the same records.
  const uint64_t from = open >= 4096 ? open - 4096 : 0;
  if (!index_ || index_->from != from || index_->to != pe) {
    auto idx = reader_.index(from, pe);
    if (!idx) return fail(idx.error());
    index_ = IndexRange{from, pe, std::move(*idx)};
  }
  return time_at(index_->records, ref.cursor);
}

zarv_base::Result<std::optional<Matches>> FastSearch::run(uint64_t start, uint64_t end) {
  auto segs = reader_.segments();
  if (!segs) return fail(segs.error());
  // As the walk reads: an empty segment after a hole ends it.
  uint64_t e = start;
  for (const auto& s : *segs) {
    if (s.end() <= e) continue;
    if (s.start >= end || s.length == 0) break;
    spans_.push_back(Span{std::max(e, s.start), std::min(end, s.end()), s.start});
    e = spans_.back().end;
  }
  for (size_t i = 0; i < spans_.size();) {
    size_t j = i;
    while (j + 1 < spans_.size() && spans_[j + 1].begin == spans_[j].end) ++j;
    streams_.emplace_back(spans_[i].begin, spans_[j].end);
    i = j + 1;
  }
  for (size_t i = 0, k = 0; i < spans_.size(); ++k) {
    size_t j = i;
    while (j + 1 < spans_.size() && spans_[j + 1].begin == spans_[j].end) ++j;
    auto ok = stream(i, j, k + 1 == streams_.size());
    if (!ok) return fail(ok.error());
    if (!*ok) return std::optional<Matches>();
    i = j + 1;
  }
  Matches m;
  for (size_t i = 0; i < hits_.size(); ++i) {
    HitRef& h = hits_[i];
    Hit hit;
    hit.cursor = h.line.cursor;
    auto t = time_of(h.line);
    auto text = text_of(h.line);
    if (!t || !text) return std::optional<Matches>();
    hit.time = *t;
    hit.text = std::move(*text);
    for (const LineRef& r : h.before) {
      auto tx = text_of(r);
      if (!tx) return std::optional<Matches>();
      hit.before.push_back(std::move(*tx));
    }
    for (const LineRef& r : h.after) {
      auto tx = text_of(r);
      if (!tx) return std::optional<Matches>();
      hit.after.push_back(std::move(*tx));
    }
    hit.awaiting = h.awaiting;
    m.hits.push_back(std::move(hit));
  }
  m.dropped = dropped_;
  return std::optional<Matches>(std::move(m));
}

}  // namespace

zarv_base::Result<Matches> newest_matches_in_blocks(const zarv_store::LogReader& reader, uint64_t start, uint64_t end,
                                                    const re2::RE2& pattern, uint64_t limit, uint64_t context,
                                                    size_t block, const LineView& view) {
  // The raw-byte search decides on recorded bytes, which a view does not see, and keeps context
  // lines in place.
  if (!view && context <= SEARCH_CONTEXT_MAX && multiline_safe(pattern.pattern())) {
    re2::RE2 multi("(?m)" + pattern.pattern(), pattern.options());
    if (multi.ok()) {
      FastSearch fast(reader, pattern, multi, limit, context, block);
      auto m = fast.run(start, end);
      if (!m) return fail(m.error());
      if (*m) return std::move(**m);
    }
  }
  WalkSearch walk(reader, pattern, limit, context, view);
  return walk.run(start, end);
}

zarv_base::Result<Matches> newest_matches(const zarv_store::LogReader& reader, uint64_t start, uint64_t end,
                                          const re2::RE2& pattern, uint64_t limit, uint64_t context,
                                          const LineView& view) {
  return newest_matches_in_blocks(reader, start, end, pattern, limit, context, FAST_BLOCK, view);
}

zarv_base::Result<Matches> search_log(const zarv_store::LogReader& reader, uint64_t from, const re2::RE2& pattern,
                                      uint64_t limit, uint64_t context, const LineView& view) {
  auto head = reader.head();
  if (!head) return fail(head.error());
  uint64_t floor = *head > SEARCH_LOOKBACK ? *head - SEARCH_LOOKBACK : 0;
  return newest_matches(reader, std::max(from, floor), *head, pattern, std::clamp<uint64_t>(limit, 1, SEARCH_LIMIT_MAX),
                        std::min(context, SEARCH_CONTEXT_MAX), view);
}

}  // namespace zarv_text
