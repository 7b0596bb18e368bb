#include "text/search.h"

#include <re2/re2.h>

#include <algorithm>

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

zarv_base::Result<Matches> newest_matches(const zarv_store::LogReader& reader, uint64_t start, uint64_t end,
                                          const re2::RE2& pattern, uint64_t limit, uint64_t context) {
  std::deque<Hit> hits;
  std::deque<std::string> preceding;
  bool dropped = false;
  auto status = each_line(reader, start, end, [&](Line& line) {
    bool matched = re2::RE2::PartialMatch(line.text, pattern);
    std::string text = cut_hit_text(std::move(line.text));
    for (auto it = hits.rbegin(); it != hits.rend() && it->awaiting > 0; ++it) {
      it->after.push_back(text);
      --it->awaiting;
    }
    if (matched) {
      Hit h;
      h.cursor = line.cursor;
      h.time = line.time;
      h.text = text;
      h.before.assign(preceding.begin(), preceding.end());
      h.awaiting = context;
      hits.push_back(std::move(h));
      if (hits.size() > limit) {
        hits.pop_front();
        dropped = true;
      }
    }
    if (context > 0) {
      preceding.push_back(std::move(text));
      if (preceding.size() > context) preceding.pop_front();
    }
  });
  if (!status) return fail(status.error());
  Matches m;
  m.hits.assign(std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
  m.dropped = dropped;
  return m;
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
