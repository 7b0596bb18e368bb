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
  static constexpr size_t BUFFER = 8192;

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

// clock_ms, reusing the text while the millisecond stays the same: lines come in bursts.
class ClockText {
 public:
  const std::string& operator()(int64_t time_ns) {
    int64_t ms = time_ns / 1'000'000 - (time_ns % 1'000'000 < 0 ? 1 : 0);
    if (!text_ || ms != ms_) {
      text_ = clock_ms(time_ns);
      ms_ = ms;
    }
    return *text_;
  }

 private:
  int64_t ms_ = 0;
  std::optional<std::string> text_;
};

}  // namespace zarv::log
