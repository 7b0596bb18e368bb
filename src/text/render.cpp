/*
 * Trims lines, given oldest first, to a byte budget and renders the rest as text. The three keep
 * functions drop whole lines, measured by line_cost; keep_first and keep_newest pass a lone
 * remaining line to fit_line. The returned cursor or Omission says where to continue or what
 * render's marker reports. Budgets count text and newlines, not markers or time prefixes.
 */
#include "text/render.h"

#include <algorithm>
#include <ctime>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv_text {

using zarv_base::fail;

uint64_t line_cost(const Line& line) {
  uint64_t n = line.text.size();
  return n == UINT64_MAX ? n : n + 1;
}

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void fit_line(Line& line, uint64_t budget, bool keep_tail) {
  uint64_t room = budget == 0 ? 0 : budget - 1;
  if (line.text.size() > room) {
    // The mark takes three bytes in UTF-8. With budget 10 and 20 bytes of text, room is 9 and keep
    // 6, so 6 + 3 and the newline make 10.
    std::string_view mark = room >= 3 ? "…" : "";
    size_t keep = static_cast<size_t>(room - mark.size());
    if (!keep_tail) {
      size_t cut = zarv_base::floor_char_boundary(line.text, keep);
      line.text.resize(cut);
      line.text.append(mark);
    } else {
      // Moving forward to a character boundary can only shorten the kept tail, so the budget still
      // holds.
      size_t from = line.text.size() - keep;
      while (from < line.text.size() && !zarv_base::is_char_boundary(line.text, from)) ++from;
      line.text = std::string(mark) + line.text.substr(from);
    }
  }
  if (budget == 0) line.complete = false;
}

std::pair<std::vector<Line>, std::optional<uint64_t>> keep_first(std::vector<Line> lines, uint64_t budget) {
  std::optional<uint64_t> next;
  uint64_t total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    total = sat_add(total, line_cost(lines[i]));
    // The first line stays whatever it costs. Costs 4, 5, 6 against budget 10 add up to 4, 9, 15,
    // so the third line's cursor is returned.
    if (i > 0 && total > budget) {
      next = lines[i].cursor;
      lines.resize(i);
      break;
    }
  }
  if (lines.size() == 1) fit_line(lines[0], budget, false);
  return {std::move(lines), next};
}

std::pair<std::vector<Line>, std::optional<Omission>> keep_newest(std::vector<Line> lines, uint64_t budget) {
  if (lines.empty()) return {std::move(lines), std::nullopt};
  size_t k = lines.size() - 1;  // index of the oldest kept line
  uint64_t total = line_cost(lines[k]);
  while (k > 0) {
    uint64_t t = sat_add(total, line_cost(lines[k - 1]));
    if (t > budget) break;
    total = t;
    --k;
  }
  std::optional<Omission> omitted;
  if (k > 0) {
    omitted = Omission{k, lines[0].cursor, lines[k].cursor};
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (lines.size() == 1) fit_line(lines[0], budget, true);
  return {std::move(lines), omitted};
}

std::pair<std::vector<Line>, std::optional<Omission>> keep_ends(std::vector<Line> lines, uint64_t budget) {
  if (lines.empty()) return {std::move(lines), std::nullopt};
  uint64_t total = 0;
  for (auto& l : lines) total = sat_add(total, line_cost(l));
  if (total <= budget) return {std::move(lines), std::nullopt};

  const uint64_t quarter = budget / 4;
  uint64_t c = 0;
  size_t k = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Text that reaches the quarter would exceed it with its newline. For budget 100 and twenty
    // lines of cost 10, 20 + 9 reaches 25 at the third line, so k is 2 and c is 20.
    if (sat_add(c, lines[i].text.size()) >= quarter) {
      k = i;
      break;
    }
    c = sat_add(c, line_cost(lines[i]));
  }
  if (k == lines.size()) return {std::move(lines), std::nullopt};

  // The tail also gets what the head left of its quarter: in that example 80, so eight lines fit
  // and ten are omitted.
  const uint64_t tail_room = budget > c ? budget - c : 0;
  uint64_t s = 0;
  size_t first_tail = lines.size();
  bool stopped = false;
  for (size_t j = lines.size(); j-- > k;) {
    s = sat_add(s, lines[j].text.size());
    if (s >= tail_room) {
      stopped = true;
      break;
    }
    s = sat_add(s, 1);
    first_tail = j;
  }
  if (!stopped) return {std::move(lines), std::nullopt};
  // The newest line does not fit beside the head, so the head is given up and the newest lines get
  // the whole budget.
  if (first_tail == lines.size()) return keep_newest(std::move(lines), budget);
  Omission o{first_tail - k, lines[k].cursor, lines[first_tail].cursor};
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.begin() + static_cast<std::ptrdiff_t>(first_tail));
  return {std::move(lines), o};
}

std::string omission_marker(const Omission& o) {
  return fmt::format("[… {} lines omitted: cursors c:{}–c:{} …]\n", o.lines, o.from, o.to);
}

std::string timestamp_prefix(std::optional<int64_t> time_ns) {
  if (!time_ns) return "[--:--:--.---] ";
  int64_t t = *time_ns;
  // Floor division, so times before the epoch still give a valid clock reading.
  int64_t secs = t / 1'000'000'000 - (t % 1'000'000'000 < 0 ? 1 : 0);
  int64_t ms = t / 1'000'000 - (t % 1'000'000 < 0 ? 1 : 0);
  // A time of -1 ns floors to -1 ms, which becomes 999 and agrees with secs at -1.
  ms %= 1000;
  if (ms < 0) ms += 1000;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm{};
  if (!localtime_r(&tt, &tm)) return "[--:--:--.---] ";
  return fmt::format("[{:02}:{:02}:{:02}.{:03}] ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string render(std::span<const Line> lines, bool with_time, size_t at, const std::optional<Omission>& omitted) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // An index at or past the end of lines yields no marker.
    if (omitted && i == at) out += omission_marker(*omitted);
    if (with_time) out += timestamp_prefix(lines[i].time);
    out += lines[i].text;
    if (i + 1 < lines.size() || lines[i].complete) out.push_back('\n');
  }
  return out;
}

}  // namespace zarv_text
