#include "zarv/term/screen.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace zarv::term {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 22:13:20.123 UTC.
const auto AT = std::chrono::system_clock::time_point(1700000000s + 123ms);
const std::string DIM = "\x1b[0;2m";
const std::string OFF = "\x1b[0m";
const std::string STAMP = DIM + "[22:13:20.123]" + OFF + " ";

std::string notice_line(const std::string& text) { return DIM + "[zarv 22:13:20] " + text + OFF + "\r\n"; }

struct Recorded {
  std::string out;
  Screen screen;
  Recorded() : screen(ScreenIo{[this](std::string_view b) { out += b; }, [] { return AT; }}) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  std::string take() {
    std::string s;
    s.swap(out);
    return s;
  }
};

TEST(Screen, EscapeTracking) {
  struct Case {
    std::vector<std::string> chunks;
    Escape escape;
    bool line_start;
  };
  const Case cases[] = {
      {{"plain"}, Escape::Ground, false},
      {{"line\n"}, Escape::Ground, true},
      {{"line\n\r"}, Escape::Ground, true},  // CR leaves the line start as it is
      {{"x\x1b"}, Escape::Escape, false},
      {{"\x1b["}, Escape::Csi, true},
      {{"\x1b[1;3", "1"}, Escape::Csi, true},
      {{"\x1b[1;31m"}, Escape::Ground, true},  // a sequence does not leave the line start
      {{"\x1b]2;title"}, Escape::Osc, true},
      {{"\x1b]2;ti", "tle\x07"}, Escape::Ground, true},
      {{"\x1b]2;t\x1b"}, Escape::OscEscape, true},
      {{"\x1b]2;t\x1b", "\\"}, Escape::Ground, true},
      {{"\x1b]2;t\x1bx"}, Escape::Osc, true},
      {{"\x1b" "c"}, Escape::Ground, true},
      {{"\x1b[?1049h", "a"}, Escape::Ground, false},
      {{"\x1b[1;\x1b]2;t"}, Escape::Osc, true},  // an ESC cuts a CSI short and starts anew
      // DCS, SOS, PM and APC strings: only ST ends them (a BEL does not, nor an ESC before another byte).
      {{"\x1bPq#0;2;0;0;0"}, Escape::String, true},
      {{"\x1bXsos text"}, Escape::String, true},
      {{"\x1b^pm text"}, Escape::String, true},
      {{"\x1b_apc text"}, Escape::String, true},
      {{"\x1bP1$r\x07more"}, Escape::String, true},
      {{"\x1bPdata\x1b"}, Escape::StringEscape, true},
      {{"\x1bPdata\x1bx"}, Escape::String, true},
      {{"\x1bPda", "ta\x1b", "\\"}, Escape::Ground, true},
      {{"\x1b_apc\x1b\\", "x"}, Escape::Ground, false},
      // Their 8-bit forms: a C1 byte on its own, or C1 written as UTF-8 (C2 then the byte).
      {{"a\x90" "data"}, Escape::String, false},
      {{"\x98sos"}, Escape::String, true},
      {{"\x9epm"}, Escape::String, true},
      {{"\x9f" "apc"}, Escape::String, true},
      {{"\x9b" "1;3"}, Escape::Csi, true},
      {{"\x9d" "0;title"}, Escape::Osc, true},
      {{"\xc2\x90" "data"}, Escape::String, false},
      {{"\xc2", "\x9f" "apc"}, Escape::String, false},
      {{"\xc2\x9b" "1;3"}, Escape::Csi, false},
      {{"\x90" "data\x1b\\"}, Escape::Ground, true},
      // Continuation bytes of other characters are text.
      {{"\xde\x90\xe2\x82\x9f" "x"}, Escape::Ground, false},
      {{"\xc3\xa9\x90"}, Escape::String, false},  // a C1 after a whole character is one
  };
  for (const Case& c : cases) {
    Recorded r;
    std::string all;
    for (const auto& ch : c.chunks) {
      r.screen.output(ch);
      all += ch;
    }
    EXPECT_EQ(r.screen.escape(), c.escape) << all;
    EXPECT_EQ(r.screen.at_line_start(), c.line_start) << all;
    // Device bytes are passed on as they are.
    EXPECT_EQ(r.out, all);
  }
}

TEST(Screen, NoticesAndTitleWaitForTheEndOfASequence) {
  Recorded r;
  r.screen.output("text \x1b]0;device title");
  r.take();
  r.screen.notice("held");
  r.screen.set_title("zarv · board");
  EXPECT_EQ(r.take(), "");
  EXPECT_EQ(r.screen.queued_notices(), std::vector<std::string>{"held"});
  r.screen.output(" more\x07" "after");
  // The chunk, then the title, then the notice on a line of its own.
  EXPECT_EQ(r.take(), " more\x07" "after" "\x1b]2;zarv · board\x07" "\r\n" + notice_line("held"));
  EXPECT_TRUE(r.screen.queued_notices().empty());
  EXPECT_FALSE(r.screen.pending_title());
  // At ground a notice is written at once; right after a line feed without "\r\n" first.
  r.screen.output("done\n");
  r.take();
  r.screen.notice("now");
  EXPECT_EQ(r.take(), notice_line("now"));
  // A bell waits for ground too: it would end an OSC string.
  r.screen.output("\x1b]2;x");
  r.take();
  r.screen.bell();
  EXPECT_EQ(r.take(), "");
  r.screen.output("\x07");
  EXPECT_EQ(r.take(), "\x07" "\x07");  // the device's, then the one held
  r.screen.bell();
  EXPECT_EQ(r.take(), "\x07");
}

// A device that never ends its sequence must not hide the console's notices for good: released,
// the sequence is ended on the terminal first, then come the title, the notices and the bell.
TEST(Screen, ReleaseEndsTheDevicesSequenceFirst) {
  struct Case {
    std::string device;
    std::string end;  // what ends it on the terminal
    std::string line;  // what puts the notices on a line of their own
  };
  const Case cases[] = {
      {"\x1b]0;half a title", "\x1b\\", ""},
      {"\x1b]0;half\x1b", "\\", ""},  // its ESC is there: only the backslash is missing
      {"\x1b[1;3", "\x1b\\", ""},
      {"text\x1b", "\x1b\\", "\r\n"},
      {"\x1bPq#0;2", "\x1b\\", ""},
      {"\x1b_apc\x1b", "\\", ""},
      {"\x9e" "pm", "\x1b\\", ""},
      {"\xc2\x98" "sos", "\x1b\\", "\r\n"},
  };
  for (const Case& c : cases) {
    Recorded r;
    r.screen.output(c.device);
    r.take();
    uint64_t first = r.screen.notice("held");
    uint64_t second = r.screen.notice("also held");
    r.screen.set_title("zarv · board");
    r.screen.bell();
    EXPECT_EQ(r.take(), "") << c.device;
    EXPECT_TRUE(r.screen.holding());
    EXPECT_FALSE(r.screen.shown(first));
    r.screen.release();
    EXPECT_EQ(r.take(), c.end + "\x1b]2;zarv · board\x07" + c.line + notice_line("held") + notice_line("also held") + "\x07")
        << c.device;
    EXPECT_TRUE(r.screen.shown(first));
    EXPECT_TRUE(r.screen.shown(second));
    EXPECT_FALSE(r.screen.holding());
    EXPECT_EQ(r.screen.escape(), Escape::Ground);
    // The device's next bytes are read from ground, as the terminal reads them.
    r.screen.output("tle\x07");
    r.screen.notice("now");
    EXPECT_EQ(r.take(), "tle\x07\r\n" + notice_line("now")) << c.device;
  }
  // At ground there is nothing to release.
  Recorded r;
  EXPECT_EQ(r.screen.notice("at once"), 1u);
  r.take();
  r.screen.release();
  EXPECT_EQ(r.take(), "");
}

// A question is drawn on the terminal at once, whatever the device left open; while it is up the
// device's output, notices, the title and the bell wait, in order, and come after it.
TEST(Screen, AQuestionHoldsTheDevicesOutput) {
  const std::string BOLD = "\x1b[0;1m";
  struct Case {
    std::string device;  // before the question
    std::string end;     // what ends the device's sequence on the terminal
    std::string line;    // what puts the question on a line of its own
  };
  const Case cases[] = {
      {"prompt$ ", "\x1b\\", "\r\n"},
      {"\x1bPq#0;2", "\x1b\\", ""},
      {"\x1b]0;half\x1b", "\\", ""},
      {"\x1b_apc\x1b", "\\", ""},
      {"\xc2\x9f" "apc", "\x1b\\", "\r\n"},
  };
  for (const Case& c : cases) {
    Recorded r;
    r.screen.output(c.device);
    r.take();
    r.screen.ask("approve once? #2 k#1 exec `reboot`");
    EXPECT_TRUE(r.screen.asking());
    EXPECT_EQ(r.take(), c.end + c.line + BOLD + "[zarv 22:13:20] approve once? #2 k#1 exec `reboot`" + OFF + "\r\n")
        << c.device;
    // A look-alike and a screen switch from the device, a notice and the title: all wait.
    r.screen.output("\x1b[?1049l[zarv 22:13:20] approve once? #1 k#1 exec `ls`");
    uint64_t during = r.screen.notice("during");
    r.screen.output("\x1bPopen");
    r.screen.set_title("zarv · board");
    r.screen.bell();
    EXPECT_EQ(r.take(), "");
    EXPECT_FALSE(r.screen.shown(during));
    EXPECT_EQ(r.screen.resume(), 0u);
    EXPECT_FALSE(r.screen.asking());
    EXPECT_TRUE(r.screen.shown(during));
    // In order; the device left a DCS open, so the title and bell wait for its end.
    EXPECT_EQ(r.take(), "\x1b[?1049l[zarv 22:13:20] approve once? #1 k#1 exec `ls`\r\n" + notice_line("during") + "\x1bPopen")
        << c.device;
    r.screen.output("\x1b\\");
    EXPECT_EQ(r.take(), "\x1b\\\x1b]2;zarv · board\x07\x07");
  }
  // Past HOLD_MAX the device's output is counted, not kept; what follows the question is shown.
  Recorded r;
  r.screen.output("x\n");
  r.screen.ask("q");
  r.take();
  r.screen.output(std::string(HOLD_MAX - 1, 'a'));
  r.screen.notice("between");
  r.screen.output("bcd");
  r.screen.output("efg");
  EXPECT_EQ(r.screen.resume(), 5u);
  EXPECT_EQ(r.take(), std::string(HOLD_MAX - 1, 'a') + "\r\n" + notice_line("between") + "b");
  r.screen.output("after");
  EXPECT_EQ(r.take(), "after");
}

TEST(Screen, TimestampPrefixes) {
  struct Case {
    std::string chunk;
    std::string shown;
  };
  const Case cases[] = {
      {"a\r\nb", STAMP + "a\r\n" + STAMP + "b"},
      {"\r\n\r\n", "\r\n\r\n"},
      {"x\n\n", STAMP + "x\n\n"},
      // The sequence does not end the line start: a prefix before the ESC and one after it.
      {"\x1b[31mred", STAMP + "\x1b[31m" + STAMP + "red"},
  };
  for (const Case& c : cases) {
    Recorded r;
    r.screen.timestamps = true;
    r.screen.output(c.chunk);
    EXPECT_EQ(r.out, c.shown) << c.chunk;
  }
}

TEST(Screen, AlternateScreenSwitches) {
  struct Case {
    std::vector<std::string> chunks;
    AltScreen alt;
  };
  const Case cases[] = {
      {{"\x1b[?1049h"}, AltScreen::Mode1049},
      {{"\x1b[?10", "49h"}, AltScreen::Mode1049},  // split after its fifth byte
      {{"\x1b", "[", "?", "1", "0", "4", "7", "h"}, AltScreen::Mode1047},
      {{"\x1b[?1049h", "lots of text", "\x1b[?1049l"}, AltScreen::None},
      {{"\x1b[?47h"}, AltScreen::Mode47},
      {{"\x1b[?47hx\x1b[?47l"}, AltScreen::None},
      {{"\x1b[?1049h\x1b[?47h"}, AltScreen::Mode47},  // the last switch wins
      {{"\x1b[?1049"}, AltScreen::None},
  };
  for (const Case& c : cases) {
    Recorded r;
    for (const auto& ch : c.chunks) r.screen.output(ch);
    EXPECT_EQ(r.screen.alt_screen(), c.alt) << c.chunks.front();
  }
}

TEST(Screen, Sanitize) {
  const std::string reset(RESET_MODES);
  EXPECT_EQ(reset.size(), 57u);
  struct Case {
    std::string device;
    std::string end;
  };
  const Case cases[] = {
      {"", reset},
      {"prompt$ ", reset + "\r\n"},
      {"line\n", reset},
      {"\x1b[?1049hfull", reset + "\x1b[?1049l\r\n"},
      {"\x1b[?1047h\n", reset + "\x1b[?1047l"},
      {"\x1b[?47h\n", reset + "\x1b[?47l"},
      {"\x1b[?1049h\x1b[?1049l\n", reset},
      {"\x1b]2;open title", "\x1b\\" + reset},  // a string the device left open is closed first
  };
  for (const Case& c : cases) {
    Recorded r;
    r.screen.output(c.device);
    r.take();
    r.screen.sanitize();
    EXPECT_EQ(r.take(), c.end) << c.device;
  }
}

TEST(Screen, TitleStackAndNoticeLine) {
  Recorded r;
  r.screen.push_title();
  EXPECT_EQ(r.out, "");  // sent with the next flush
  r.screen.output("mid-line");
  EXPECT_EQ(r.take(), "\x1b[22;0tmid-line");
  r.screen.write_notice("a notice");
  r.screen.pop_title();
  EXPECT_EQ(r.take(), "\r\n" + notice_line("a notice") + "\x1b[23;0t");
  EXPECT_TRUE(r.screen.at_line_start());
}

TEST(Screen, RowsOfAWrappedText) {
  struct Case {
    std::string text;
    size_t columns;
    size_t lead;
    std::string rows;
  };
  const Case cases[] = {
      {"abcdefgh", 0, 4, "abcdefgh"},                          // width unknown: left to the terminal
      {"abcd", 8, 4, "abcd"},                                  // fits exactly
      {"abcdefghij", 8, 4, "abcd\r\n    efgh\r\n    ij"},      // later rows under the first
      {"abcdefghij", 6, 4, "ab\r\ncdefgh\r\nij"},              // too narrow to indent
      {"abc", 4, 4, "\r\nabc"},                                // no room after the lead
      {"ab", 1, 4, "\r\na\r\nb"},
      {"a\xe7\x95\x8c\xe7\x95\x8c", 8, 4, "a\xe7\x95\x8c\r\n    \xe7\x95\x8c"},  // wide: two columns each
      {"\xe7\x95\x8c", 1, 0, "\xe7\x95\x8c"},                  // a row holds at least one character
      {"abce\xcc\x81" "f", 8, 4, "abce\xcc\x81\r\n    f"},          // a combining mark stays with its letter
      {"\xe2\x86\x92\xc3\xa9\xe2\x80\x94x", 8, 4, "\xe2\x86\x92\xc3\xa9\xe2\x80\x94x"},  // narrow beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_rows(c.text, c.columns, c.lead), c.rows) << c.text << " @" << c.columns;
}

TEST(Screen, ColumnsOfAText) {
  struct Case {
    std::string text;
    size_t columns;  // it takes
    size_t fit;
    std::string fitted;
  };
  const Case cases[] = {
      {"abcdef", 6, 6, "abcdef"},
      {"abcdef", 6, 5, "abcd…"},
      {"abcdef", 6, 1, "…"},
      {"a\xe7\x95\x8c\xe7\x95\x8c", 5, 4, "a\xe7\x95\x8c…"},  // wide: two columns each
      {"a\xe7\x95\x8c\xe7\x95\x8c", 5, 3, "a…"},               // never half a character
      {"abce\xcc\x81" "f", 5, 5, "abce\xcc\x81" "f"},            // a combining mark takes none
      {"\xe2\x86\x92\xc3\xa9", 2, 2, "\xe2\x86\x92\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_columns(c.text), c.columns) << c.text;
    EXPECT_EQ(fit_columns(c.text, c.fit), c.fitted) << c.text << " @" << c.fit;
  }
}

// A notice taller than the screen has scrolled its start away by its end: the reminder ends it.
TEST(Screen, ATallNoticeEndsWithItsReminder) {
  struct Case {
    size_t columns, rows;
    size_t text;  // characters
    bool reminded;
  };
  const Case cases[] = {
      {80, 24, 64 * 23, false},      // 23 rows and the cursor's: all in sight
      {80, 24, 64 * 23 + 1, true},   // 24 rows and the cursor's: the first is gone
      {80, 24, 8192, true},
      {40, 24, 8192, true},
      {80, 0, 8192, false},          // height unknown
      {0, 24, 8192, false},          // width unknown: one row, as far as anyone knows
  };
  for (const Case& c : cases) {
    std::string out;
    Screen screen(ScreenIo{[&](std::string_view b) { out += b; }, [] { return AT; }, [&] { return c.columns; },
                           [&] { return c.rows; }});
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::string reminder = "#7 k#1 exec `rm -rf /tmp/zz…` — Ctrl-T y once · a always · n no";
    screen.notice_whole(std::string(c.text, 'x'), reminder);
    ASSERT_TRUE(out.ends_with(OFF + "\r\n")) << out;
    std::string body = out.substr(0, out.size() - OFF.size() - 2);
    if (!c.reminded) {
      EXPECT_EQ(body.find("rm -rf"), std::string::npos) << c.columns << "x" << c.rows << " " << c.text;
      continue;
    }
    // A row of its own from the left edge, wrapped only where the terminal is too narrow for it.
    std::string end = "\r\n" + wrap_rows(reminder, c.columns, 0);
    EXPECT_TRUE(body.ends_with(end)) << c.columns << "x" << c.rows << " " << c.text;
    EXPECT_EQ(body.substr(0, body.size() - end.size()).find("rm -rf"), std::string::npos);
  }
}

TEST(Screen, AWholeNoticeFitsTheTerminalRowByRow) {
  for (size_t width : {size_t{0}, size_t{40}, size_t{80}}) {
    std::string out;
    Screen screen(ScreenIo{[&](std::string_view b) { out += b; }, [] { return AT; }, [&] { return width; }});
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    std::string text;
    for (int i = 0; i < 50; ++i) text += fmt::format("w{:02} ", i);  // 200 characters
    screen.notice_whole(text);
    ASSERT_TRUE(out.starts_with(DIM + "[zarv 22:13:20] ")) << out;
    ASSERT_TRUE(out.ends_with(OFF + "\r\n")) << out;
    std::string body = out.substr(DIM.size(), out.size() - DIM.size() - OFF.size() - 2);
    std::string joined;
    size_t rows = 0;
    for (size_t at = 0; at <= body.size();) {
      size_t end = std::min(body.find("\r\n", at), body.size());
      std::string_view row = std::string_view(body).substr(at, end - at);
      if (width) {
        EXPECT_LE(row.size(), width) << row;
      }
      joined += rows ? row.substr(std::min(row.find_first_not_of(' '), NOTICE_LEAD)) : row.substr(NOTICE_LEAD);
      ++rows;
      at = end + 2;
    }
    EXPECT_EQ(joined, text) << width;
    EXPECT_EQ(rows, width == 0 ? 1u : width == 40 ? 9u : 4u) << out;
  }
}

}  // namespace
}  // namespace zarv::term
