#pragma once
// A person's keystrokes as the console sees them: the line being typed (edited by
// backspace and Ctrl-W), the count of printable keystrokes since the last line end, secret
// lines at a password prompt, and the escape sequences (arrow keys and the like) that are
// neither. Pure: it returns the journal events the keystrokes make.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_daemon::actor {

inline constexpr size_t HUMAN_LINE_MAX = 1024;

enum class EscapeState : uint8_t { Normal, AfterEscape, ControlSequence, SingleShift, Osc, OscAfterEscape };

// One journal event a keystroke stream made: "human" with the line, or "secret_input".
struct LineEvent {
  std::string kind;
  std::optional<std::string> detail;
  bool operator==(const LineEvent&) const = default;
};

struct LineEditor {
  std::string human_line;
  uint64_t unfinished_line = 0;
  bool secret_line = false;
  EscapeState escape_state = EscapeState::Normal;

  // Runs the bytes through the editor; `password`: the console shows a password prompt.
  std::vector<LineEvent> feed(std::string_view bytes, bool password);
  // Forgets the line (the console shows a prompt again, or the device closed).
  void clear_line();
  // Back to the start, escape state included.
  void reset();
};

}  // namespace zarv_daemon::actor
