/*
 * Runs the serial port functions against real pseudo-terminals, whose master side plays the board
 * and whose slave path is what gets opened. A successful open yields an owning descriptor, and its
 * raw number is passed on to set the rate, read it back and send a break. Several failing opens
 * are bracketed by a count of the process's open descriptors, which has to return to its starting
 * value. The last test works in a forked child, because a privileged process is not held back by
 * exclusive mode.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "fake_tree.h"
#include "serial/port.h"

namespace p = zarv_serial::port;
using zarv_serial_test::open_fd_count;
using zarv_serial_test::Pty;

namespace {

// The kernel's "other speed" marker, not exported by the C library's termios.h.
constexpr tcflag_t KERNEL_BOTHER = 0010000;

// `stty -a` of an open descriptor, run with the descriptor as its standard input.
std::string stty_of(int fd) {
  int dup = ::dup(fd);  // without close-on-exec, so the shell's redirection can use it
  std::string cmd = "stty -a <&" + std::to_string(dup) + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  ::close(dup);
  return out;
}

// Finds a word only where a space, newline, semicolon or an end of the text borders it on both
// sides. So "-echo" is not found in "-echoe", and "echo" is not found in "-echo", which keeps a
// setting apart from its negated form.
bool has_word(const std::string& text, const std::string& word) {
  size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string::npos) {
    bool start = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '\n' || text[pos - 1] == ';';
    size_t end = pos + word.size();
    bool stop = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ';';
    if (start && stop) return true;
    pos = end;
  }
  return false;
}

}  // namespace

TEST(PortOpen, OpensRawExclusiveAndSecondOpenerIsBusy) {
  Pty pty;
  ASSERT_FALSE(pty.slave().empty());
  auto fd = p::open(pty.slave(), 115200);
  ASSERT_TRUE(fd) << fd.error().display();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

  // Counted while the first descriptor is open, so an equal count later means that just the
  // refused one is gone.
  size_t before = open_fd_count();
  auto second = p::open(pty.slave(), 115200);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, p::OpenError::Kind::Busy);
  EXPECT_EQ(open_fd_count(), before);  // the second descriptor was closed

  // Bytes from the board arrive unchanged (raw: no CR/LF mapping).
  ASSERT_EQ(::write(pty.master(), "ab\r\n", 4), 4);
  char buf[16];
  ssize_t n = -1;
  // The port is non-blocking, so a read before the bytes arrive returns -1 at once. It is retried
  // every 5 ms, for 30 seconds at the longest.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       n < 4 && std::chrono::steady_clock::now() < end;) {
    n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) ::usleep(5000);
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "ab\r\n");

  // Once closed, the device can be opened again.
  fd->reset();
  EXPECT_TRUE(p::open(pty.slave(), 115200));
}

// The lock belongs to the device and not to the path: holding it through the link makes the direct
// path busy too.
TEST(PortOpen, SymlinkedNodeLocksTheSameDevice) {
  Pty pty;
  zarv_serial_test::TempDir dir;
  std::string link = dir.path() + "/ttyUSB0";
  ASSERT_EQ(::symlink(pty.slave().c_str(), link.c_str()), 0);
  auto fd = p::open(link, 9600);
  ASSERT_TRUE(fd) << fd.error().display();
  auto direct = p::open(pty.slave(), 9600);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, p::OpenError::Kind::Busy);
}

TEST(PortOpen, FailureKinds) {
  zarv_serial_test::TempDir dir;
  std::string dangling = dir.path() + "/ttyUSB9";
  ASSERT_EQ(::symlink("/dev/pts/does-not-exist", dangling.c_str()), 0);
  size_t before = open_fd_count();

  auto missing = p::open(dir.path() + "/nothing", 115200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, p::OpenError::Kind::Gone);

  // The link exists but its target does not, and that has to count as a device that is gone, like
  // a missing path.
  auto unplugged = p::open(dangling, 115200);
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error().kind, p::OpenError::Kind::Gone);

  // The explicit length 12 keeps the NUL and the "x" after the 10 characters of "/dev/pts/0".
  // Without it the string would end at the NUL and name a path that may well exist.
  auto nul = p::open(std::string("/dev/pts/0\0x", 12), 115200);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, p::OpenError::Kind::Io);
  ASSERT_TRUE(nul.error().io);
  EXPECT_EQ(nul.error().io->display(), "file name contained an unexpected NUL byte");

  // Not a terminal: TIOCEXCL fails and the descriptor is closed.
  auto not_tty = p::open("/dev/null", 115200);
  ASSERT_FALSE(not_tty);
  EXPECT_EQ(not_tty.error().kind, p::OpenError::Kind::Io);
  EXPECT_EQ(not_tty.error().io->os_error(), ENOTTY);

  EXPECT_EQ(open_fd_count(), before);
}

TEST(PortOpen, Refuses1200AndClosesTheDescriptor) {
  Pty pty;
  size_t before = open_fd_count();
  auto fd = p::open(pty.slave(), 1200);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, p::OpenError::Kind::Io);
  EXPECT_EQ(fd.error().display(), p::REFUSED_1200_TEXT);
  EXPECT_EQ(open_fd_count(), before);
  // The lock went with the descriptor.
  EXPECT_TRUE(p::open(pty.slave(), 9600));
}

TEST(PortConfigure, StandardAndArbitraryRates) {
  Pty pty;
  auto fd = p::open(pty.slave(), 9600);
  ASSERT_TRUE(fd) << fd.error().display();
  struct Case {
    uint32_t baud;
    bool termios_constant;
  };
  // The flag says which form the rate is expected to take in the CBAUD bits: 1000000 is expected
  // under the marker, like 250000. Mixing the two forms also checks the way back, as 115200 right
  // after 250000 must clear the marker again.
  for (Case c : {Case{230400, true}, Case{250000, false}, Case{115200, true}, Case{7200, false},
                 Case{1000000, false}, Case{50, true}}) {
    ASSERT_TRUE(p::configure(fd->get(), c.baud)) << c.baud;
    auto speed = p::read_speed(fd->get());
    ASSERT_TRUE(speed);
    EXPECT_EQ(*speed, c.baud);
    struct termios tio {};
    ASSERT_EQ(::tcgetattr(fd->get(), &tio), 0);
    EXPECT_EQ((tio.c_cflag & CBAUD) != KERNEL_BOTHER, c.termios_constant) << c.baud;
  }
}

TEST(PortConfigure, SttyShowsRaw8N1At250000) {
  Pty pty;
  auto fd = p::open(pty.slave(), 250000);
  ASSERT_TRUE(fd) << fd.error().display();
  std::string s = stty_of(fd->get());
  // This stty cannot name rates without a termios constant; the rate is read back with
  // TCGETS2 instead.
  EXPECT_EQ(*p::read_speed(fd->get()), 250000u);
  for (const char* word : {"cs8", "-cstopb", "-parenb", "cread", "clocal", "-crtscts", "-ixon", "-ixoff",
                           "-ixany", "-icanon", "-echo", "-isig", "-opost", "min", "time"}) {
    EXPECT_TRUE(has_word(s, word)) << word << " in " << s;
  }
  // With these two values a blocking read would return as soon as one byte is there, with no timer
  // involved.
  EXPECT_NE(s.find("min = 1;"), std::string::npos) << s;
  EXPECT_NE(s.find("time = 0;"), std::string::npos) << s;
}

TEST(PortConfigure, Only1200NeedsTheUncheckedCall) {
  Pty pty;
  auto fd = p::open(pty.slave(), 115200);
  ASSERT_TRUE(fd) << fd.error().display();
  auto refused = p::configure(fd->get(), 1200);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), p::REFUSED_1200_TEXT);
  EXPECT_EQ(refused.error().kind(), zarv_base::ErrorKind::Other);
  EXPECT_EQ(*p::read_speed(fd->get()), 115200u);  // untouched

  struct termios before {};
  ASSERT_EQ(::tcgetattr(fd->get(), &before), 0);
  ASSERT_TRUE(p::set_speed_unchecked(fd->get(), 1200));
  EXPECT_EQ(*p::read_speed(fd->get()), 1200u);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(fd->get(), &after), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  // The speed bits for output and input are masked out because they have to differ; the rest of
  // the control flags must not.
  EXPECT_EQ(before.c_cflag & ~tcflag_t(CBAUD | CIBAUD), after.c_cflag & ~tcflag_t(CBAUD | CIBAUD));

  ASSERT_TRUE(p::set_speed_unchecked(fd->get(), 57600));
  EXPECT_EQ(*p::read_speed(fd->get()), 57600u);
}

TEST(PortControl, BreakOnAPseudoTerminal) {
  Pty pty;
  auto fd = p::open(pty.slave(), 115200);
  ASSERT_TRUE(fd) << fd.error().display();
  EXPECT_TRUE(p::set_break(fd->get(), true));
  EXPECT_TRUE(p::set_break(fd->get(), false));
  // A pseudo-terminal has no modem lines: the read fails and is reported, not hidden.
  auto lines = p::set_lines(fd->get(), true, std::nullopt);
  if (!lines) {
    EXPECT_NE(lines.error().os_error(), 0);
  }
  EXPECT_FALSE(p::set_break(-1, true));
}

// The kernel lets a privileged process open a terminal in exclusive mode, so the reopening only
// proves something under an ordinary user.
TEST(PortOpen, UnprivilegedReopenAfterClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child under another user";
  Pty pty;
  ASSERT_EQ(::chmod(pty.slave().c_str(), 0666), 0);
  // A pseudo-terminal keeps exclusive mode while its master is open; an unprivileged
  // daemon must still be able to open it again after closing it.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since after giving up the root user the process could no longer change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    for (int i = 0; i < 3; ++i) {
      auto fd = p::open(pty.slave(), 115200);
      // The child reports through its exit code, which names the step and the round: 31 means that
      // the second opener was not refused as busy in the second round.
      if (!fd) ::_exit(20 + i);
      // A second opener is refused while it is held.
      auto second = p::open(pty.slave(), 115200);
      if (second || second.error().kind != p::OpenError::Kind::Busy) ::_exit(30 + i);
    }
    auto fd = p::open(pty.slave(), 115200);
    if (!fd) ::_exit(40);
    // Releasing the descriptor first leaves close_device as its one closer; the owner will not
    // close the number again.
    p::close_device(fd->release());
    ::_exit(p::open(pty.slave(), 115200) ? 0 : 41);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
