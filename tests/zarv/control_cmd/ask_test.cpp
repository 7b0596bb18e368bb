// The questions at the terminal. Whatever reads standard input runs in a child process whose
// descriptors 0 and 1 are a pipe or a fresh pseudo-terminal, so the test's own are left alone.
#include "zarv/control_cmd/ask.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarv::control_cmd {
namespace {

using Step = HiddenEntry::Step;

struct Fed {
  Step last = Step::More;
  std::string text;  // the answer when Done
};

Fed feed_all(HiddenEntry& e, std::string_view bytes) {
  Fed f;
  for (char c : bytes) {
    f.last = e.feed(static_cast<unsigned char>(c));
    if (f.last != Step::More) break;
  }
  if (f.last == Step::Done) f.text = e.take();
  return f;
}

bool all_zero(std::span<const unsigned char> s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char b) { return b == 0; });
}

TEST(HiddenEntry, WhatEachByteDoes) {
  struct Case {
    const char* name;
    std::string typed;
    Step last;
    std::string answer;
  } cases[] = {
      {"enter ends", "abc\r", Step::Done, "abc"},
      {"line feed ends", "abc\n", Step::Done, "abc"},
      {"a two-byte character goes whole", "x\xC3\xA9\x7F\r", Step::Done, "x"},
      {"backspace like DEL", "ab\x08\r", Step::Done, "a"},
      {"DEL on nothing does nothing", "\x7F\x7Fz\r", Step::Done, "z"},
      {"DEL of a four-byte character", "a\xF0\x9F\x98\x80\x7F\r", Step::Done, "a"},
      {"Ctrl-D after a byte is kept", "a\x04" "b\r", Step::Done, "a\x04" "b"},
      {"Ctrl-D first cancels", "\x04", Step::Cancelled, ""},
      {"Ctrl-D on an emptied entry cancels", "a\x7F\x04", Step::Cancelled, ""},
      {"Ctrl-C cancels", "abc\x03", Step::Cancelled, ""},
      {"ESC belongs to the secret", "\x1b[A\r", Step::Done, "\x1b[A"},
      {"invalid UTF-8 replaced", "a\xFF\r", Step::Done, "a\xEF\xBF\xBD"},
      {"empty entry", "\r", Step::Done, ""},
  };
  for (const auto& c : cases) {
    HiddenEntry e;
    Fed f = feed_all(e, c.typed);
    EXPECT_EQ(f.last, c.last) << c.name;
    EXPECT_EQ(f.text, c.answer) << c.name;
  }
}

TEST(HiddenEntry, NoTypedByteIsLeftInItsStorage) {
  HiddenEntry e;
  // Enough to grow the storage a few times.
  std::string typed(300, 's');
  typed += "\xC3\xA9\x7F";  // removed bytes are cleared as they go
  for (char c : typed) ASSERT_EQ(e.feed(static_cast<unsigned char>(c)), Step::More);
  EXPECT_EQ(e.size(), 300u);
  EXPECT_TRUE(all_zero(e.storage().subspan(300)));
  EXPECT_EQ(e.take(), std::string(300, 's'));
  EXPECT_GE(e.storage().size(), 300u);
  EXPECT_TRUE(all_zero(e.storage()));
  EXPECT_EQ(e.size(), 0u);

  // A cancelled entry is wiped by whoever drops it.
  HiddenEntry c;
  feed_all(c, "abc");
  c.wipe();
  EXPECT_TRUE(all_zero(c.storage()));
}

// --- in a child process ----------------------------------------------------------------------

struct ChildRun {
  int status = -1;     // the child's exit code
  std::string report;  // what the child wrote to its report pipe
  std::string output;  // what it wrote to its standard output
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;  // the end, or a closed pseudo-terminal (EIO)
  }
}

// The report of an answer: "ok:" and the text, or "error:" and the displayed error.
std::string reported(const zarv_base::Result<std::string>& r) {
  return r ? "ok:" + *r : "error:" + r.error().display();
}

// `body` runs with standard input reading `input` from a pipe (closed after it) and standard
// output into a pipe; it returns what to report.
template <class Body>
ChildRun on_pipes(std::string input, Body body) {
  int in[2], out[2], rep[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(rep)) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::close(rep[0]);
    std::string r = body();
    write_all(rep[1], r);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(rep[1]);
  write_all(in[1], input);
  ::close(in[1]);
  ChildRun run;
  run.report = read_to_end(rep[0]);
  run.output = read_to_end(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  ::close(rep[0]);
  ::close(out[0]);
  return run;
}

TEST(Ask, ReadsOneTrimmedLineAtATime) {
  auto run = on_pipes("  y \t\nsecond\n", [] {
    auto a = ask("first? ");
    auto b = ask("again? ");
    auto c = ask("at the end? ");
    return reported(a) + "|" + reported(b) + "|" + reported(c);
  });
  EXPECT_EQ(run.status, 0);
  // The second question gets the second line: the first read took no more than its own.
  EXPECT_EQ(run.report, "ok:y|ok:second|ok:");
  EXPECT_EQ(run.output, "first? again? at the end? ");
}

TEST(ReadSecret, OnAPipe) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"pw\xC3\xA9\x7F!\n", "ok:pw!"},
      {"", "error:cancelled"},
      {"no end", "error:cancelled"},
      {"\x04rest\n", "error:cancelled"},
  };
  for (const auto& c : cases) {
    auto run = on_pipes(c.input, [] { return reported(read_secret(0)); });
    EXPECT_EQ(run.report, c.expected) << c.input;
  }
  EXPECT_FALSE(read_secret(-1));
}

TEST(AskHidden, NotATerminal) {
  auto run = on_pipes("pw\n", [] { return reported(ask_hidden("secret: ")); });
  EXPECT_EQ(run.report, "error:configuring terminal for hidden input: Inappropriate ioctl for device (os error 25)");
  // The prompt was shown; nothing more.
  EXPECT_EQ(run.output, "secret: ");
}

TEST(NeedTty, OnlyAPersonAtATerminal) {
  EXPECT_TRUE(need_tty("approving agent requests", true));
  auto r = need_tty("approving agent requests", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "approving agent requests needs a person at a terminal");
  auto run = on_pipes("", [] {
    auto t = need_tty("thawing agents");
    return t ? std::string("ok") : t.error().display();
  });
  EXPECT_EQ(run.report, "thawing agents needs a person at a terminal");
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ask_hidden with a pseudo-terminal as standard input and output: `typed` is written once the
// child's terminal is raw. The report is the answer, then "|restored" when the settings from
// before came back.
ChildRun hidden_on_a_terminal(std::string typed) {
  int master = -1, slave = -1, rep[2];
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe(rep)) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(rep[0]);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    termios before{}, after{};
    ::tcgetattr(0, &before);
    auto r = ask_hidden("  secret (hidden): ");
    ::tcgetattr(0, &after);
    write_all(rep[1], reported(r) + (same_settings(before, after) ? "|restored" : "|raw"));
    ::_exit(0);
  }
  ::close(slave);
  ::close(rep[1]);
  // The line discipline would echo and edit what arrives before raw mode: wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  termios t{};
  while (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write_all(master, typed);
  ChildRun run;
  run.report = read_to_end(rep[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  run.output = read_to_end(master);
  ::close(rep[0]);
  ::close(master);
  return run;
}

TEST(AskHidden, OnATerminal) {
  struct Case {
    const char* name;
    std::string typed;
    std::string report;
  } cases[] = {
      {"a character and DEL leave nothing", "\xC3\xA9\x7Fok\r", "ok:ok|restored"},
      {"Ctrl-D after a byte goes on", "a\x04" "b\r", "ok:a\x04" "b|restored"},
      {"ESC is kept", "\x1bx\r", "ok:\x1bx|restored"},
      {"Ctrl-C cancels", "abc\x03", "error:cancelled|restored"},
      {"Ctrl-D first cancels", "\x04", "error:cancelled|restored"},
  };
  for (const auto& c : cases) {
    auto run = hidden_on_a_terminal(c.typed);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.report, c.report) << c.name;
    // Nothing typed is echoed; the entry ends with a newline (the terminal's own settings
    // turn it into CR LF), also when cancelled.
    EXPECT_EQ(run.output, "  secret (hidden): \r\n") << c.name;
  }
}

}  // namespace
}  // namespace zarv::control_cmd
