#include "zarv/log/formatter.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv::log {

Output::Sink stdout_sink() {
  return [](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::string clock_ms(int64_t t) {
  // Floor division, so that times before the epoch still read as a clock.
  int64_t secs = t / 1'000'000'000 - (t % 1'000'000'000 < 0 ? 1 : 0);
  int64_t ms = (t / 1'000'000) % 1000;
  if (t % 1'000'000 < 0) --ms;
  if (ms < 0) ms += 1000;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm{};
  if (!::localtime_r(&tt, &tm)) return "--:--:--.---";
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void Formatter::add_index(std::span<const zarv_store::IndexRecord> records) {
  if (!ts_) return;
  for (const auto& r : records)
    if (index_.empty() || r.cursor > index_.back().cursor) index_.push_back(r);
}

std::optional<int64_t> Formatter::time_at(uint64_t cursor) {
  // Positions only move forward: a record is dropped once a later one is at or before the
  // position, so following a recording for days holds a handful of records, not all of them.
  while (index_.size() >= 2 && index_[1].cursor <= cursor) index_.pop_front();
  if (index_.empty() || index_.front().cursor > cursor) return std::nullopt;
  return index_.front().time;
}

void Formatter::bytes(uint64_t first, std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    size_t len = nl == std::string_view::npos ? data.size() : nl + 1;
    piece(first, data.substr(0, len));
    first += len;
    data.remove_prefix(len);
  }
  if (ts_) time_at(first);  // drops what no later byte can need
}

void Formatter::piece(uint64_t first, std::string_view bytes) {
  if (ts_ && at_line_start_) {
    auto t = time_at(first);
    out_.write("[");
    out_.write(t ? std::string_view(clock_(*t)) : std::string_view("--:--:--.---"));
    out_.write("] ");
  }
  if (strip_) {
    scratch_ = strip_->filter(bytes);
    std::erase_if(scratch_, [](char c) { return c == '\b' || c == '\r'; });
    out_.write(scratch_);
  } else {
    out_.write(bytes);
  }
  at_line_start_ = bytes.back() == '\n';
}

void Formatter::event(const zarv_store::Event& e) {
  if (!at_line_start_) out_.write("\n");
  // Journal texts come from agents and devices: no control character reaches the terminal. A
  // transaction's record holds what an agent had approved: it reads as the approval did.
  const auto marks = e.kind == "txn" ? zarv_base::Marks::beyond_ascii : zarv_base::Marks::hidden;
  std::string text = fmt::format("── zarv {} {}{} ──", clock_ms(e.t), zarv_base::replace_controls(e.kind),
                                 e.detail ? " " + zarv_base::replace_controls(*e.detail, marks) : "");
  if (tty_) out_.write("\x1b[2m" + text + "\x1b[0m\n");
  else out_.write(text + "\n");
  at_line_start_ = true;
}

}  // namespace zarv::log
