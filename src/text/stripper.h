#pragma once
// The escape-sequence parser that turns console bytes into displayed text.
#include <cstdint>
#include <string>
#include <string_view>

namespace zarv_text {

class Stripper {
 public:
  enum class State : uint8_t { Normal = 0, Escape = 1, Csi = 2, Osc = 3, OscEscape = 4 };

  Stripper() = default;
  explicit Stripper(State s) : state_(s) {}

  // One line's bytes as a terminal would show them: CR, BS and the cursor sequences CSI
  // C, D, G, K and P applied, other escapes and control bytes removed, invalid UTF-8 as
  // U+FFFD. The parser state carries over to the next call; positions do not.
  std::string shape_line(std::string_view bytes);
  // Like shape_line, into a reused buffer, before the UTF-8 conversion.
  void shape_line_raw(std::string_view bytes, std::string& out);
  // Escape sequences and most control bytes removed from a stream (BS, TAB, LF and CR kept).
  std::string filter(std::string_view bytes);
  // Only the parser state advances, as filter would advance it.
  void skip(std::string_view bytes);

  State state() const { return state_; }
  bool operator==(const Stripper&) const = default;

 private:
  State state_ = State::Normal;
};

}  // namespace zarv_text
