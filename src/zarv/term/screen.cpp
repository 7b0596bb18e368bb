#include "zarv/term/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zarv::term {

namespace {

void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A terminal that is gone (EIO after a hang-up) or full: nothing better to do.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

size_t stdout_columns() {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

size_t stdout_rows() {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

// Two columns for the wide blocks (East Asian wide and fullwidth forms, emoji): counting a narrow
// character as wide only ends a row early, while the reverse could push one past the edge.
constexpr std::pair<char32_t, char32_t> WIDE[] = {
    {0x1100, 0x115F},  {0x231A, 0x231B},  {0x2329, 0x232A},   {0x23E9, 0x23F3},   {0x25FD, 0x25FE},
    {0x2600, 0x27BF},  {0x2B1B, 0x2B55},  {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},  {0xA000, 0xA4CF},  {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},  {0xFE30, 0xFE6F},  {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF},
    {0x1AFF0, 0x1B2FF}, {0x1F000, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

size_t char_columns(char32_t c) {
  if (c < 0x80) return 1;
  if (zarv_base::is_grapheme_extend(c)) return 0;
  for (const auto& [first, last] : WIDE) {
    if (c < first) break;
    if (c <= last) return 2;
  }
  return 1;
}

}  // namespace

std::string wrap_rows(std::string_view text, size_t columns, size_t lead) {
  if (columns == 0) return std::string(text);
  const size_t indent = columns >= 2 * lead ? lead : 0;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t room = columns > lead ? columns - lead : 0;
  size_t used = 0;
  bool first_row = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto c = zarv_base::decode_one(text, pos);
    size_t w = c ? char_columns(*c) : 1;
    // A row takes its first character whatever its width, unless the lead stands before it.
    if (w > 0 && used + w > room && (used > 0 || (first_row && lead > 0))) {
      out += "\r\n";
      out.append(indent, ' ');
      room = columns - indent;
      used = 0;
      first_row = false;
    }
    out.append(text.substr(start, pos - start));
    used += w;
  }
  return out;
}

size_t text_columns(std::string_view text) {
  size_t used = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = zarv_base::decode_one(text, pos);
    used += c ? char_columns(*c) : 1;
  }
  return used;
}

std::string fit_columns(std::string_view text, size_t columns) {
  if (text_columns(text) <= columns) return std::string(text);
  const size_t room = columns > 0 ? columns - 1 : 0;  // "…" takes one
  size_t used = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto c = zarv_base::decode_one(text, pos);
    size_t w = c ? char_columns(*c) : 1;
    if (used + w > room) {
      pos = start;
      break;
    }
    used += w;
  }
  return std::string(text.substr(0, pos)) + "…";
}

ScreenIo ScreenIo::standard() {
  return {write_stdout, [] { return std::chrono::system_clock::now(); }, stdout_columns, stdout_rows};
}

Screen::Screen(ScreenIo io) : io_(std::move(io)) {}

void Screen::flush() {
  if (buf_.empty()) return;
  std::string out;
  out.swap(buf_);
  io_.write(out);
}

void Screen::raw(std::string_view bytes) {
  buf_ += bytes;
  flush();
}

std::string Screen::clock_text(bool millis) const {
  auto now = io_.now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  if (secs > now) secs -= std::chrono::seconds(1);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  if (!millis) return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void Screen::push_title() { buf_ += "\x1b[22;0t"; }

void Screen::pop_title() {
  buf_ += "\x1b[23;0t";
  flush();
}

void Screen::write_notice(std::string_view text) {
  std::string line;
  if (!at_line_start_) line += "\r\n";
  line += "\x1b[0;2m[zarv ";
  line += clock_text(false);
  line += "] ";
  line += text;
  line += "\x1b[0m\r\n";
  buf_ += line;
  at_line_start_ = true;
}

void Screen::show_notice(std::string text) {
  if (escape_ != Escape::Ground) {
    queued_notices_.push_back(std::move(text));
    return;
  }
  write_notice(text);
  ++written_;
  flush();
}

uint64_t Screen::notice(std::string_view text) {
  ++issued_;
  if (asking_) asking_->items.emplace_back(std::string(text), true);
  else show_notice(std::string(text));
  return issued_;
}

uint64_t Screen::notice_whole(std::string_view text, std::string_view reminder) {
  const size_t width = columns();
  std::string whole = wrap_rows(text, width, NOTICE_LEAD);
  size_t taken = 1;
  for (size_t at = whole.find("\r\n"); at != std::string::npos; at = whole.find("\r\n", at + 2)) ++taken;
  // The cursor's row below the notice takes one more: with that, its first row is gone.
  if (!reminder.empty() && rows() > 0 && taken + 1 > rows()) {
    whole += "\r\n";
    whole += wrap_rows(reminder, width, 0);
  }
  return notice(whole);
}

void Screen::set_title(std::string_view title) {
  if (asking_ || escape_ != Escape::Ground) {
    pending_title_ = std::string(title);
    return;
  }
  pending_title_.reset();
  buf_ += fmt::format("\x1b]2;{}\x07", title);
  flush();
}

void Screen::bell() {
  if (asking_ || escape_ != Escape::Ground) {
    bell_held_ = true;
    return;
  }
  buf_ += '\x07';
  flush();
}

void Screen::write_held() {
  if (pending_title_) {
    buf_ += fmt::format("\x1b]2;{}\x07", *pending_title_);
    pending_title_.reset();
  }
  for (const auto& n : queued_notices_) {
    write_notice(n);
    ++written_;
  }
  queued_notices_.clear();
  if (bell_held_) buf_ += '\x07';
  bell_held_ = false;
}

void Screen::end_sequence() {
  // ST ends a string sequence and, its ESC starting a new sequence anywhere, cuts short any
  // other; after a string's own ESC only the backslash is missing.
  buf_ += escape_ == Escape::OscEscape || escape_ == Escape::StringEscape ? "\\" : "\x1b\\";
  escape_ = Escape::Ground;
  utf8_left_ = 0;
}

void Screen::release() {
  if (escape_ == Escape::Ground) return;
  end_sequence();
  write_held();
  flush();
}

void Screen::ask(std::string_view question) {
  // Ended even where device output seems at ground: an ST there is nothing to a terminal, and a
  // question must not be drawn into a sequence this screen did not recognise.
  end_sequence();
  write_held();
  std::string line;
  if (!at_line_start_) line += "\r\n";
  line += "\x1b[0;1m[zarv ";
  line += clock_text(false);
  line += "] ";
  line += wrap_rows(question, columns(), NOTICE_LEAD);
  line += "\x1b[0m\r\n";
  buf_ += line;
  at_line_start_ = true;
  if (!asking_) asking_.emplace();
  flush();
}

uint64_t Screen::resume() {
  if (!asking_) return 0;
  Asking held = std::move(*asking_);
  asking_.reset();
  // The title and bell asked for meanwhile come after what waited, not in its middle.
  std::optional<std::string> title = std::move(pending_title_);
  pending_title_.reset();
  bool bell = std::exchange(bell_held_, false);
  for (auto& [text, is_notice] : held.items) {
    if (is_notice) show_notice(std::move(text));
    else output(text);
  }
  if (title) pending_title_ = std::move(title);
  bell_held_ = bell_held_ || bell;
  if (escape_ == Escape::Ground) write_held();
  flush();
  return held.dropped;
}

namespace {

// The sequence a C1 control starts (8-bit form), if any.
std::optional<Escape> c1_sequence(unsigned char b) {
  switch (b) {
    case 0x90:  // DCS
    case 0x98:  // SOS
    case 0x9e:  // PM
    case 0x9f:  // APC
      return Escape::String;
    case 0x9b: return Escape::Csi;
    case 0x9d: return Escape::Osc;
    default: return std::nullopt;
  }
}

}  // namespace

// Only ST (and BEL for an OSC) is taken as the end of a string: taking a sequence for open longer
// than a terminal does only holds a notice back a moment, while the reverse would write it into
// the sequence, where the terminal swallows it.
void Screen::advance(unsigned char b) {
  switch (escape_) {
    case Escape::Ground:
      if (utf8_left_ > 0 && b >= 0x80 && b <= 0xbf) {
        // A continuation; after C2 it may be the UTF-8 form of a C1 control.
        --utf8_left_;
        if (utf8_lead_ == 0xc2)
          if (auto seq = c1_sequence(b)) escape_ = *seq;
        break;
      }
      utf8_left_ = 0;
      if (b == '\n') {
        at_line_start_ = true;
      } else if (b == 0x1b) {
        escape_ = Escape::Escape;
      } else if (auto seq = b >= 0x80 && b <= 0x9f ? c1_sequence(b) : std::nullopt) {
        escape_ = *seq;  // a C1 control on its own: the 8-bit form
      } else if (b != '\r') {
        at_line_start_ = false;
        if (b >= 0xc2 && b <= 0xf4) {
          utf8_left_ = b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
          utf8_lead_ = b;
        }
      }
      break;
    case Escape::Escape:
      switch (b) {
        case '[': escape_ = Escape::Csi; break;
        case ']': escape_ = Escape::Osc; break;
        case 'P':  // DCS
        case 'X':  // SOS
        case '^':  // PM
        case '_':  // APC
          escape_ = Escape::String;
          break;
        case 0x1b: break;
        default: escape_ = Escape::Ground; break;
      }
      break;
    case Escape::Csi:
      if (b == 0x1b) escape_ = Escape::Escape;
      else if (b >= 0x40 && b <= 0x7e) escape_ = Escape::Ground;
      break;
    case Escape::Osc:
      if (b == 0x07) escape_ = Escape::Ground;
      else if (b == 0x1b) escape_ = Escape::OscEscape;
      break;
    case Escape::OscEscape:
      if (b == '\\') escape_ = Escape::Ground;
      else if (b != 0x1b) escape_ = Escape::Osc;
      break;
    case Escape::String:
      if (b == 0x1b) escape_ = Escape::StringEscape;
      break;
    case Escape::StringEscape:
      if (b == '\\') escape_ = Escape::Ground;
      else if (b != 0x1b) escape_ = Escape::String;
      break;
  }
}

void Screen::track_alt_screen(std::string_view bytes) {
  mode_tail_ += bytes;
  struct Switch {
    std::string_view seq;
    AltScreen to;
  };
  static constexpr Switch LONG[] = {{"\x1b[?1049h", AltScreen::Mode1049},
                                    {"\x1b[?1047h", AltScreen::Mode1047},
                                    {"\x1b[?1049l", AltScreen::None},
                                    {"\x1b[?1047l", AltScreen::None}};
  static constexpr Switch SHORT[] = {{"\x1b[?47h", AltScreen::Mode47}, {"\x1b[?47l", AltScreen::None}};
  std::string_view t = mode_tail_;
  size_t i = 0;
  size_t keep_from = 0;
  while (i < t.size()) {
    bool matched = false;
    if (t.size() - i >= 8)
      for (const auto& s : LONG)
        if (t.substr(i, 8) == s.seq) {
          alt_screen_ = s.to;
          i += 8;
          matched = true;
          break;
        }
    if (!matched && t.size() - i >= 6)
      for (const auto& s : SHORT)
        if (t.substr(i, 6) == s.seq) {
          alt_screen_ = s.to;
          i += 6;
          matched = true;
          break;
        }
    if (matched) keep_from = i;
    else ++i;
  }
  // A switch is at most 8 bytes: 7 kept bytes always let the next chunk complete a split one.
  size_t start = std::max(keep_from, t.size() > 7 ? t.size() - 7 : size_t{0});
  mode_tail_.erase(0, start);
}

void Screen::output(std::string_view bytes) {
  if (asking_) {
    size_t room = HOLD_MAX - asking_->kept;
    std::string_view kept = bytes.substr(0, std::min(room, bytes.size()));
    asking_->dropped += bytes.size() - kept.size();
    asking_->kept += kept.size();
    if (kept.empty()) return;
    auto& items = asking_->items;
    if (items.empty() || items.back().second) items.emplace_back(std::string(kept), false);
    else items.back().first += kept;
    return;
  }
  std::string out;
  out.reserve(bytes.size() + 32);
  for (unsigned char b : bytes) {
    if (timestamps && at_line_start_ && escape_ == Escape::Ground && b != '\r' && b != '\n')
      out += fmt::format("\x1b[0;2m[{}]\x1b[0m ", clock_text(true));
    out += static_cast<char>(b);
    advance(b);
  }
  buf_ += out;
  flush();
  track_alt_screen(bytes);
  if (escape_ == Escape::Ground) write_held();
  flush();
}

void Screen::sanitize() {
  // What a question held back is in the log.
  asking_.reset();
  if (escape_ != Escape::Ground) {
    buf_ += "\x1b\\";
    flush();
  }
  std::string out(RESET_MODES);
  switch (alt_screen_) {
    case AltScreen::Mode1049: out += "\x1b[?1049l"; break;
    case AltScreen::Mode1047: out += "\x1b[?1047l"; break;
    case AltScreen::Mode47: out += "\x1b[?47l"; break;
    case AltScreen::None: break;
  }
  if (!at_line_start_) out += "\r\n";
  buf_ += out;
  flush();
}

}  // namespace zarv::term
