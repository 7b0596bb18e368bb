#pragma once
// The one writer to the terminal while a console is attached. Device bytes pass through
// unchanged; the console's own status lines (notices), bell and window title are held back
// while the device's output stands inside an escape sequence, so they never land in the middle
// of one, until the sequence ends or the console releases them (ending the sequence on the
// terminal); device lines may get time prefixes; and at the end the modes that device output
// may have switched on (alternate screen, mouse reporting, hidden cursor ...) are switched off.
//
// Everything goes to a sink (standard output by default) and nothing here fails: a terminal
// that is gone simply sees nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::term {

// Where device output stands in an escape sequence. `String` is a DCS, SOS, PM or APC string,
// which only ST ends.
enum class Escape : uint8_t { Ground, Escape, Csi, Osc, OscEscape, String, StringEscape };

// The alternate-screen switch that device output turned on last (0: none).
enum class AltScreen : uint16_t { None = 0, Mode47 = 47, Mode1047 = 1047, Mode1049 = 1049 };

// "\x1b[0m\x1b[?2004l\x1b[?1l\x1b>\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l": attributes,
// bracketed paste, cursor keys, keypad, cursor shown, the four mouse-reporting modes.
inline constexpr std::string_view RESET_MODES =
    "\x1b[0m\x1b[?2004l\x1b[?1l\x1b>\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";

struct ScreenIo {
  // Receives every write; errors are the sink's to ignore.
  std::function<void(std::string_view)> write;
  // The wall clock for notice times and line prefixes (local time of day is shown).
  std::function<std::chrono::system_clock::time_point()> now;
  // The terminal's width in columns, 0 when unknown; none: unknown.
  std::function<size_t()> columns = {};
  // The terminal's height in rows, 0 when unknown; none: unknown.
  std::function<size_t()> rows = {};
  // Standard output (descriptor 1), the system clock, the size of standard output's terminal.
  static ScreenIo standard();
};

// Where a notice's text starts: "[zarv hh:mm:ss] " comes first.
inline constexpr size_t NOTICE_LEAD = 16;

// Device output kept while the console asks the person something; the log has the rest.
inline constexpr size_t HOLD_MAX = 256 * 1024;

// `text` cut into rows of at most `columns` terminal columns, joined by "\r\n", for a text that
// starts `lead` columns into its first row. The later rows are indented by `lead` spaces when the
// terminal is at least twice that wide, else they start at the edge. A row holds at least one
// character. Unchanged when `columns` is 0 (unknown). Characters of East Asian wide scripts and
// emoji count as two columns, combining marks as none, any other as one.
std::string wrap_rows(std::string_view text, size_t columns, size_t lead);

// The terminal columns `text` takes, counted as `wrap_rows` counts them.
size_t text_columns(std::string_view text);
// `text` when it takes at most `columns` columns, else its longest start that leaves room for
// "…", then "…".
std::string fit_columns(std::string_view text, size_t columns);

class Screen {
 public:
  explicit Screen(ScreenIo io = ScreenIo::standard());

  // Saves the window title on the terminal's title stack (sent with the next flush).
  void push_title();
  // Restores the saved title.
  void pop_title();
  // One dim status line "[zarv HH:MM:SS] text"; queued while device output is inside an
  // escape sequence, written once it is back at ground or released. Returns the notice's number
  // (the first is 1), for `shown`.
  uint64_t notice(std::string_view text);
  // A notice that must be read whole (what an agent asks to do, before the person approves it):
  // cut into rows that fit the terminal's width. Left to the terminal, a notice wider than the
  // screen is wrapped only while the device leaves line wrapping on; off, its end would be cut
  // at the right edge unseen. A notice that does not fit on the screen scrolls its start out of
  // sight: `reminder` (what it is about and the keys that answer it) then ends it, as a last
  // row of its own from the left edge.
  uint64_t notice_whole(std::string_view text, std::string_view reminder = {});
  // Whether the notice numbered `n` has been written to the terminal (not held).
  bool shown(uint64_t n) const { return n <= written_; }
  // Whether notices wait for the end of the device's escape sequence.
  bool holding() const { return !queued_notices_.empty(); }
  // Ends the device's unfinished escape sequence on the terminal, then writes what waited for
  // its end: the title, the notices, the bell. Device output goes on from ground.
  void release();
  void write_notice(std::string_view text);
  // Device output (or the person's typing echoed locally).
  void output(std::string_view bytes);
  // The reset for the end of a console run.
  void sanitize();

  // While the console asks the person something, device output (up to HOLD_MAX bytes; what is
  // past it is counted, not kept), notices, the title and the bell wait, in order. `ask` ends
  // whatever sequence the device left open on the terminal, writes what waited for its end, and
  // draws the question on a line of its own, so nothing the device prints can hide, erase or
  // imitate it while it is up.
  void ask(std::string_view question);
  bool asking() const { return asking_.has_value(); }
  // Ends the question: what waited is written as it came. Returns the device bytes not shown.
  uint64_t resume();
  // Sets the window title now, or when device output is back at ground.
  void set_title(std::string_view title);
  // A bell; held while device output is inside an escape sequence (where it would end an OSC).
  void bell();
  // Writes raw bytes (the caller knows the escape state allows it) and flushes.
  void raw(std::string_view bytes);
  void flush();
  // The terminal's width and height, 0 when unknown.
  size_t columns() const { return io_.columns ? io_.columns() : 0; }
  size_t rows() const { return io_.rows ? io_.rows() : 0; }

  bool timestamps = false;
  bool at_line_start() const { return at_line_start_; }
  Escape escape() const { return escape_; }
  AltScreen alt_screen() const { return alt_screen_; }
  const std::optional<std::string>& pending_title() const { return pending_title_; }
  const std::vector<std::string>& queued_notices() const { return queued_notices_; }

 private:
  void advance(unsigned char b);
  // Ends the device's unfinished sequence on the terminal (ST, which also cuts short any other).
  void end_sequence();
  void show_notice(std::string text);
  void track_alt_screen(std::string_view bytes);
  // Writes the title, notices and bell held while device output was inside a sequence.
  void write_held();
  std::string clock_text(bool millis) const;

  ScreenIo io_;
  std::string buf_;  // written but not flushed
  std::vector<std::string> queued_notices_;
  std::string mode_tail_;
  std::optional<std::string> pending_title_;
  bool bell_held_ = false;
  uint64_t issued_ = 0;   // notices numbered so far
  uint64_t written_ = 0;  // of those, written to the terminal
  // What waits while a question is up: device bytes or (second) a notice.
  struct Asking {
    std::vector<std::pair<std::string, bool>> items;
    size_t kept = 0;
    uint64_t dropped = 0;
  };
  std::optional<Asking> asking_;
  // Of a UTF-8 character under way at ground: its continuation bytes still to come, and its
  // first byte (C2 starts the UTF-8 form of a C1 control).
  uint8_t utf8_left_ = 0;
  unsigned char utf8_lead_ = 0;
  bool at_line_start_ = true;
  AltScreen alt_screen_ = AltScreen::None;
  Escape escape_ = Escape::Ground;
};

}  // namespace zarv::term
