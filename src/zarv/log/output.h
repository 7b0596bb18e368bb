#pragma once
// What `zarv log` writes: a buffered writer in front of a sink (standard output, or a string in
// tests), and the clock text of recorded times.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::log {

class Output {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr size_t BUFFER = 64 * 1024;

  explicit Output(Sink sink) : sink_(std::move(sink)) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > BUFFER) flush();
    if (bytes.size() >= BUFFER) sink_(bytes);
    else buf_.append(bytes);
  }
  void flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
  }

 private:
  Sink sink_;
  std::string buf_;
};

// Writes to standard output, ignoring failures (a closed pipe included).
Output::Sink stdout_sink();

// "HH:MM:SS.mmm" in local time.
std::string clock_ms(int64_t time_ns);

// clock_ms, reusing the text while the millisecond stays the same (lines come in bursts), and
// the local time of the second while the second does (interleaved ports change the
// millisecond at every line).
class ClockText {
 public:
  const std::string& operator()(int64_t time_ns) {
    int64_t ms = time_ns / 1'000'000 - (time_ns % 1'000'000 < 0 ? 1 : 0);
    if (text_ && ms == ms_) return *text_;
    int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    if (!text_ || sec != sec_ || text_->size() != 12 || (*text_)[0] == '-') {
      text_ = clock_ms(time_ns);
    } else {
      // Same second: only the milliseconds change.
      int64_t m = ms - sec * 1000;
      (*text_)[9] = static_cast<char>('0' + m / 100);
      (*text_)[10] = static_cast<char>('0' + m / 10 % 10);
      (*text_)[11] = static_cast<char>('0' + m % 10);
    }
    ms_ = ms;
    sec_ = sec;
    return *text_;
  }

 private:
  int64_t ms_ = 0;
  int64_t sec_ = 0;
  std::optional<std::string> text_;
};

}  // namespace zarv::log
