// Raw mode on a pseudo-terminal standing in for standard input (in a child process, so the
// test's own descriptor 0 is left alone).
#include "zarv/term/raw_mode.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace zarv::term {
namespace {

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs `body` in a child whose standard input is a fresh pseudo-terminal; its exit code is
// the number of the first failed check (0: all held).
int on_a_terminal(int (*body)()) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::_exit(body());
  }
  ::close(slave);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(RawMode, EnteredTwiceRestoresTheFirstSettings) {
  int failed = on_a_terminal([] {
    termios before{};
    ::tcgetattr(0, &before);
    {
      auto first = RawMode::enter();
      if (!first) return 1;
      termios now{};
      ::tcgetattr(0, &now);
      if (now.c_lflag & (ICANON | ECHO | ISIG)) return 2;
      if (!original() || !same(*original(), before)) return 3;
      // Entered again while raw: the saved settings stay those from before.
      auto second = RawMode::enter();
      if (!second) return 4;
      if (!same(*original(), before)) return 5;
    }
    termios after{};
    ::tcgetattr(0, &after);
    if (!same(after, before)) return 6;
    // Again after a restore: still one saved state, and it comes back again.
    { auto third = RawMode::enter(); }
    ::tcgetattr(0, &after);
    return same(after, before) ? 0 : 7;
  });
  EXPECT_EQ(failed, 0);
}

TEST(RawMode, AFatalSignalRestoresTheTerminal) {
  int failed = on_a_terminal([] {
    termios before{};
    ::tcgetattr(0, &before);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto raw = RawMode::enter();
      ::raise(SIGABRT);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) return 1;
    termios after{};
    ::tcgetattr(0, &after);
    return same(after, before) ? 0 : 2;
  });
  EXPECT_EQ(failed, 0);
}

TEST(RawMode, NotATerminal) {
  int failed = on_a_terminal([] {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    auto raw = RawMode::enter();
    return !raw && raw.error().os_error() == ENOTTY ? 0 : 1;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace zarv::term
