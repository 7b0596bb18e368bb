#pragma once
// One port's recording as `zarv log` prints it: raw or stripped bytes, the receive time at the
// start of each line, and journal events on lines of their own.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

#include "store/event.h"
#include "store/segment.h"
#include "text/stripper.h"
#include "zarv/log/output.h"

namespace zarv::log {

class Formatter {
 public:
  Formatter(Output& out, bool ts, bool tty, bool strip) : out_(out), ts_(ts), tty_(tty) {
    if (strip) strip_.emplace();
  }

  // Time-index records of the bytes about to be written, in cursor order, after those given
  // before.
  void add_index(std::span<const zarv_store::IndexRecord> records);
  // The bytes of the recording from cursor `first` on.
  void bytes(uint64_t first, std::string_view data);
  // "── zarv HH:MM:SS.mmm KIND DETAIL ──" on a line of its own.
  void event(const zarv_store::Event& e);

  bool at_line_start() const { return at_line_start_; }
  // Only times at line starts need the time index.
  bool wants_index() const { return ts_; }
  // How many index records are held (the latest one at or before the position, and those of
  // the bytes not yet written).
  size_t index_held() const { return index_.size(); }

 private:
  std::optional<int64_t> time_at(uint64_t cursor);
  void piece(uint64_t first, std::string_view bytes);

  Output& out_;
  bool ts_, tty_;
  std::optional<zarv_text::Stripper> strip_;
  bool at_line_start_ = true;
  std::deque<zarv_store::IndexRecord> index_;
  std::string scratch_;
  ClockText clock_;
};

}  // namespace zarv::log
