#pragma once
// Lines trimmed to byte budgets, and lines rendered as text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/log_reader.h"
#include "text/line.h"

namespace zarv_text {

// A span of lines left out by trimming.
struct Omission {
  uint64_t lines = 0;
  uint64_t from = 0;  // cursor of the first line left out
  uint64_t to = 0;    // cursor of the first line kept after the span
  bool operator==(const Omission&) const = default;
};

// What a line costs in a budget: its text and its newline.
uint64_t line_cost(const Line& line);

// The oldest lines within the budget (always at least one) and, when some were left out, the
// cursor of the first of them, where a continuation starts.
std::pair<std::vector<Line>, std::optional<uint64_t>> keep_first(std::vector<Line> lines, uint64_t budget);
// The newest lines within the budget (always at least one) and what was left out before them.
std::pair<std::vector<Line>, std::optional<Omission>> keep_newest(std::vector<Line> lines, uint64_t budget);
// A quarter of the budget for the oldest lines, the rest for the newest, and what was left
// out between them.
std::pair<std::vector<Line>, std::optional<Omission>> keep_ends(std::vector<Line> lines, uint64_t budget);
// Shortens one line to the budget (its newline included), marking the cut with "…".
void fit_line(Line& line, uint64_t budget, bool keep_tail);

// "[… N lines omitted: cursors c:FROM–c:TO …]\n"
std::string omission_marker(const Omission& o);
// "[HH:MM:SS.mmm] " in local time, or "[--:--:--.---] " without a time.
std::string timestamp_prefix(std::optional<int64_t> time_ns);
// The lines as text, the marker (when given) just before the line at index `at`; a newline
// after every line but the last, which gets one only when complete.
std::string render(std::span<const Line> lines, bool with_time, size_t at, const std::optional<Omission>& omitted);

}  // namespace zarv_text
