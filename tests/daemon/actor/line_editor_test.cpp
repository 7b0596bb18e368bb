/*
 * Checks how LineEditor turns raw keystroke bytes into an edited line, a count of its printable
 * bytes and journal events. The tests feed bytes to a fresh editor, with a flag that says whether
 * a password prompt is showing, and compare the returned events with human_line and
 * unfinished_line. That state outlives a call, so a line or an escape sequence may be split over
 * several feeds.
 */
#include "daemon/actor/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zarv_daemon::actor::LineEditor;
using zarv_daemon::actor::LineEvent;

struct Case {
  const char* name;
  std::string keys;
  bool password;
  std::vector<LineEvent> events;
  std::string line;     // the line left unfinished
  uint64_t unfinished;  // its printable keystroke count
};

TEST(LineEditor, Table) {
  // Some literals are split, as in "\x7f" "c", because a hex escape would otherwise swallow a
  // following hex digit such as b or c.
  const std::vector<Case> cases = {
      {"backspace edits the line", "ab\x7f" "c\r", false, {{"human", "ac"}}, "", 0},
      {"BS also edits", "ab\x08" "c", false, {}, "ac", 2},
      {"empty line is not journaled", "\r\n", false, {}, "", 0},
      {"Ctrl-C clears", "abc\x03", false, {}, "", 0},
      {"Ctrl-U clears", "abc\x15xy", false, {}, "xy", 2},
      {"Ctrl-W removes spaces and the word", "ls foo  \x17", false, {}, "ls ", 3},
      {"Ctrl-W on an empty line", "\x17", false, {}, "", 0},
      {"Ctrl-W of the only word empties", "word\x17", false, {}, "", 0},
      {"arrow keys change nothing", "ab\x1b[D\x1b[A\x1bOB", false, {}, "ab", 2},
      {"CSI with parameters", "a\x1b[1;5Cb", false, {}, "ab", 2},
      {"OSC to BEL", "a\x1b]0;title\x07" "b", false, {}, "ab", 2},
      {"OSC to ST", "a\x1b]0;t\x1b\\b", false, {}, "ab", 2},
      {"escape then other byte", "a\x1bxb", false, {}, "ab", 2},
      {"other controls ignored", "a\x01\x02" "b", false, {}, "ab", 2},
      {"password prompt: secret line", "hunter2\r", true, {{"secret_input", std::nullopt}}, "", 0},
      {"secret keys are counted, not kept", "hunter2", true, {}, "", 7},
      {"high bytes count", "\xc3\xa9", false, {}, "\xc3\xa9", 2},
      {"two lines", "one\rtwo\n", false, {{"human", "one"}, {"human", "two"}}, "", 0},
      {"invalid UTF-8 is replaced in the journal", "a\xff\r", false, {{"human", "a\xef\xbf\xbd"}}, "", 0},
  };
  for (const Case& c : cases) {
    LineEditor e;
    auto events = e.feed(c.keys, c.password);
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(e.human_line, c.line) << c.name;
    EXPECT_EQ(e.unfinished_line, c.unfinished) << c.name;
  }
}

// The count must fall with the text: "cd abc  " is 8 bytes, Ctrl-W takes two spaces and "abc", 5
// bytes, and 3 remain.
TEST(LineEditor, CtrlWLowersTheCountByTheBytesRemoved) {
  LineEditor e;
  e.feed("cd abc  ", false);
  EXPECT_EQ(e.unfinished_line, 8u);
  e.feed("\x17", false);
  EXPECT_EQ(e.human_line, "cd ");
  EXPECT_EQ(e.unfinished_line, 3u);
}

TEST(LineEditor, ASecretLineStaysSecretUntilItsEndAndCtrlWIsIgnored) {
  LineEditor e;
  e.feed("pass", true);
  // The flag is now false, yet the line still ends as secret_input without text: one secret
  // keystroke decides for the whole line, and only its end clears secret_line.
  auto events = e.feed("word\x17\r", false);  // the prompt may have scrolled away meanwhile
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "secret_input");
  EXPECT_FALSE(events[0].detail);
  EXPECT_FALSE(e.secret_line);
  e.feed("ls\r", false);
}

TEST(LineEditor, TheLineIsCappedAt1024BytesButTheCountGoesOn) {
  LineEditor e;
  // Past the cap unfinished_line no longer equals human_line.size(), so neither can stand in for
  // the other.
  e.feed(std::string(2000, 'a'), false);
  EXPECT_EQ(e.human_line.size(), 1024u);
  EXPECT_EQ(e.unfinished_line, 2000u);
}

// A parser that forgot its state between feeds would take "[" and "D" for typed text and leave
// "x[Dy".
TEST(LineEditor, EscapeStateCarriesAcrossCalls) {
  LineEditor e;
  e.feed("x\x1b", false);
  e.feed("[", false);
  e.feed("D", false);
  e.feed("y", false);
  EXPECT_EQ(e.human_line, "xy");
}

}  // namespace
