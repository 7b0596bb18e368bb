#include "text/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "text/line.h"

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

// Whether searching many lines at once with ^ and $ at line boundaries finds every line that
// a search of each line alone finds: not when the pattern anchors at the whole text or turns
// multi-line mode off.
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

class Search {
 public:
  Search(const zarv_store::LogReader& reader, const re2::RE2& pattern, uint64_t limit, uint64_t context)
      : reader_(reader), pattern_(pattern), limit_(limit), context_(context) {
    if (multiline_safe(pattern.pattern())) {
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

zarv_base::Result<std::optional<int64_t>> Search::time_of(uint64_t cursor) {
  if (!have_piece_) return std::optional<int64_t>();
  if (!piece_index_) {
    auto idx = reader_.index(piece_from_, piece_end_);
    if (!idx) return fail(idx.error());
    piece_index_ = std::move(*idx);
  }
  return time_at(*piece_index_, cursor);
}

zarv_base::Status Search::line(uint64_t cursor, std::string full) {
  bool matched = re2::RE2::PartialMatch(full, pattern_);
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
void Search::remember_last_lines(std::string_view span) {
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
zarv_base::Status Search::lines_of_piece(const LineText& lt) {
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

zarv_base::Result<Matches> Search::run(uint64_t start, uint64_t end) {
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

}  // namespace

zarv_base::Result<Matches> newest_matches(const zarv_store::LogReader& reader, uint64_t start, uint64_t end,
                                          const re2::RE2& pattern, uint64_t limit, uint64_t context) {
  Search s(reader, pattern, limit, context);
  return s.run(start, end);
}

zarv_base::Result<Matches> search_log(const zarv_store::LogReader& reader, uint64_t from, const re2::RE2& pattern,
                                      uint64_t limit, uint64_t context) {
  auto head = reader.head();
  if (!head) return fail(head.error());
  uint64_t floor = *head > SEARCH_LOOKBACK ? *head - SEARCH_LOOKBACK : 0;
  return newest_matches(reader, std::max(from, floor), *head, pattern, std::clamp<uint64_t>(limit, 1, SEARCH_LIMIT_MAX),
                        std::min(context, SEARCH_CONTEXT_MAX));
}

}  // namespace zarv_text
