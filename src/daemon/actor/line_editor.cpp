/*
 * Turns raw keystrokes into journal events with a small state machine that takes one byte at a
 * time. Plain bytes edit the line and its count, and a line end reports the line and clears both.
 * An escape byte leads into states that swallow the sequence until its end. All state lives in the
 * struct, so a line or an escape sequence may be split over several feed() calls.
 */
#include "daemon/actor/line_editor.h"

#include "base/utf8.h"

namespace zarv_daemon::actor {

namespace {
bool ascii_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Stops at 0, so a backspace on an empty line does not wrap the count.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

void LineEditor::clear_line() {
  human_line.clear();
  unfinished_line = 0;
}

void LineEditor::reset() {
  clear_line();
  secret_line = false;
  escape_state = EscapeState::Normal;
}

std::vector<LineEvent> LineEditor::feed(std::string_view bytes, bool password) {
  std::vector<LineEvent> events;
  if (password) {
    // Stays set until the line ends or is cancelled, so the rest remains hidden even if a later
    // call no longer reports a password prompt.
    secret_line = true;
    human_line.clear();
  }
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (escape_state) {
      case EscapeState::Normal:
        if (c == 0x03 || c == 0x15) {
          human_line.clear();
          unfinished_line = 0;
          secret_line = false;
        } else if (c == 0x08 || c == 0x7F) {
          unfinished_line = minus(unfinished_line, 1);
          if (!human_line.empty()) human_line.pop_back();
        } else if (c == 0x0A || c == 0x0D) {
          std::string line = std::move(human_line);
          human_line.clear();
          // An empty line makes no event, so the LF of a CR LF pair after an ordinary line adds
          // nothing.
          if (secret_line || password)
            events.push_back({"secret_input", std::nullopt});
          else if (!line.empty())
            events.push_back({"human", zarv_base::lossy_utf8(line)});
          secret_line = false;
          unfinished_line = 0;
        } else if (c == 0x17) {
          // The text of a secret line is not kept, so there is no word to find and the count
          // stays.
          if (secret_line) break;
          if (human_line.empty()) {
            unfinished_line = 0;
          } else {
            size_t before = human_line.size();
            while (!human_line.empty() && ascii_space(static_cast<unsigned char>(human_line.back())))
              human_line.pop_back();
            while (!human_line.empty() && !ascii_space(static_cast<unsigned char>(human_line.back())))
              human_line.pop_back();
            // For "ls -la" the line shrinks from 6 to 3 bytes ("ls " remains), and the count drops
            // by 3.
            unfinished_line = minus(unfinished_line, before - human_line.size());
            if (human_line.empty()) unfinished_line = 0;
          }
        } else if (c == 0x1B) {
          escape_state = EscapeState::AfterEscape;
        } else if (c < 0x20) {
          // other control keys neither type nor edit
        } else {
          if (unfinished_line != UINT64_MAX) ++unfinished_line;
          // Past the limit only the count goes on, so the text can be shorter than what was typed.
          if (!secret_line && human_line.size() < HUMAN_LINE_MAX) human_line.push_back(static_cast<char>(c));
        }
        break;
      case EscapeState::AfterEscape:
        escape_state = c == 'O'   ? EscapeState::SingleShift
                       : c == '[' ? EscapeState::ControlSequence
                       : c == ']' ? EscapeState::Osc
                                  : EscapeState::Normal;
        break;
      case EscapeState::SingleShift:
        escape_state = EscapeState::Normal;
        break;
      case EscapeState::ControlSequence:
        // An up arrow sent as ESC [ A ends here at 'A'; parameter digits and semicolons lie below
        // 0x40 and are skipped.
        if (c >= 0x40 && c <= 0x7E)
          escape_state = EscapeState::Normal;
        else if (c == 0x1B)
          escape_state = EscapeState::AfterEscape;
        break;
      case EscapeState::Osc:
        if (c == 0x07)
          escape_state = EscapeState::Normal;
        else if (c == 0x1B)
          escape_state = EscapeState::OscAfterEscape;
        break;
      case EscapeState::OscAfterEscape:
        escape_state = c == '\\'  ? EscapeState::Normal
                       : c == 0x1B ? EscapeState::AfterEscape
                                   : EscapeState::Osc;
        break;
    }
  }
  return events;
}

}  // namespace zarv_daemon::actor
