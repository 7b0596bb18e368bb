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

}  // namespace zarv::log
