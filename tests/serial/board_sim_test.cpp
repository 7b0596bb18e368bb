/*
 * Plays the part of a user at a serial console: it starts a simulated board, opens the board's
 * terminal and alternates between typing and waiting for the answer. Reading consumes output, so
 * each wait has to end on text that belongs to the latest step, or a later check would match
 * something old. The tests cover an undisturbed boot to a shell, an interrupted autoboot with a
 * password login, and a scripted exchange. Two of them also stop the simulator and check what it
 * leaves behind.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fake_tree.h"
#include "serial/discovery.h"
#include "serial/port.h"

namespace d = zarv_serial::discovery;
namespace p = zarv_serial::port;
using namespace std::chrono_literals;
using zarv_fixtures::BoardSim;
using zarv_serial_test::FakeTree;

namespace {

// Reads from a non-blocking descriptor until `text` has arrived; returns all that arrived.
std::string read_until(int fd, const std::string& text, std::chrono::milliseconds limit = 15s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole buffer is searched each time, so a text split over two reads is still found. When
  // the limit passes, the partial output is returned and the caller's own check fails with it.
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // The short poll lets the deadline be looked at about every 50 ms. A timeout and a failed poll
    // are treated alike: try again.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[4096];
    // One read may bring bytes beyond `text`. They are returned too, so the next call will not see
    // them.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this function, not the
// calling test. A short write counts as a failure.
void type(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

// A file that cannot be opened gives an empty string, so the comparison in the caller fails rather
// than this helper.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(BoardSim, BootLoginAndCommandWithStatus) {
  FakeTree tree;
  zarv_serial_test::TempDir dir;
  const std::string rx = dir.path() + "/rx";
  BoardSim board({"--tick", "0.05", "--countdown", "1", "--line-delay", "0", "--record", rx, "--fake-root", tree.root(),
                  "--name", "ttyUSB0", "--vid", "10c4", "--pid", "ea60", "--serial", "SIM1"});
  ASSERT_TRUE(board.ok());

  // The board shows up in discovery as a CP210x whose node is the simulator's terminal.
  auto nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->front().device_label(), "CP210x 10C4:EA60");
  EXPECT_EQ(nodes->front().identity_label(), "serial SIM1");

  auto fd = p::open(nodes->front().callout, 115200);
  ASSERT_TRUE(fd) << fd.error().display();
  // Nothing is typed before this, so the countdown runs out and the boot goes on to the login. The
  // full boot text stays in one string for the checks below.
  std::string boot = read_until(fd->get(), "zboard login: ");
  EXPECT_NE(boot.find("U-Boot 2024.01"), std::string::npos);
  EXPECT_NE(boot.find("Hit any key to stop autoboot"), std::string::npos);
  EXPECT_NE(boot.find("] Booting Linux on physical CPU 0x0\r\n"), std::string::npos);
  ASSERT_NE(boot.find("zboard login: "), std::string::npos) << boot;

  // Return is sent as a bare \r, while the board's own lines end in \r\n.
  type(fd->get(), "root\r");
  ASSERT_NE(read_until(fd->get(), "root@zboard:~# ").find("root@zboard:~# "), std::string::npos);
  type(fd->get(), "sh -c 'exit 3'; echo status=$?\r");
  // The echoed command contains `status=$?`, so waiting for `status=3` cannot stop at the echo.
  std::string out = read_until(fd->get(), "status=3\r\nroot@zboard:~# ");
  EXPECT_NE(out.find("sh -c 'exit 3'; echo status=$?\r\nstatus=3\r\nroot@zboard:~# "), std::string::npos) << out;
  type(fd->get(), "uname -a && cat /proc/mtd\r");
  // This wait ends at the partition row, so the prompt after it may be left for the next read,
  // which looks for different text.
  out = read_until(fd->get(), "\"rootfs\"\r\n");
  EXPECT_NE(out.find("Linux zboard 6.1.0-zarv"), std::string::npos) << out;
  EXPECT_NE(out.find("mtd3: 00cb0000 00010000 \"rootfs\""), std::string::npos) << out;

  // Leaving the shell goes back to the login prompt.
  type(fd->get(), "exit\r");
  EXPECT_NE(read_until(fd->get(), "zboard login: ").find("zboard login: "), std::string::npos);

  fd->reset();
  EXPECT_EQ(board.stop(), 0);
  // The recording holds the typed bytes as they were sent, with \r unchanged and none of the
  // board's echo. It is read after stop(), when the session is over.
  EXPECT_EQ(slurp(rx), "root\rsh -c 'exit 3'; echo status=$?\runame -a && cat /proc/mtd\rexit\r");
  // Stopping the simulator unplugs it.
  nodes = d::enumerate(tree.roots());
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
}

TEST(BoardSim, KeyStopsAutobootAtTheBootLoaderPrompt) {
  zarv_serial_test::TempDir dir;
  const std::string link = dir.path() + "/board";
  BoardSim board({"--tick", "0.2", "--countdown", "50", "--line-delay", "0", "--wait-open", "--link", link,
                  "--password", "secret"});
  ASSERT_TRUE(board.ok());
  auto fd = p::open(link, 115200);
  ASSERT_TRUE(fd) << fd.error().display();
  ASSERT_NE(read_until(fd->get(), "autoboot: ").find("autoboot: "), std::string::npos);
  // A single space is enough; no Return follows it.
  type(fd->get(), " ");
  ASSERT_NE(read_until(fd->get(), "=> ").find("=> "), std::string::npos);
  type(fd->get(), "version\r");
  // The earlier prompt was consumed by the read above, so this `=> ` is the one printed after the
  // version reply.
  EXPECT_NE(read_until(fd->get(), "=> ").find("version\r\nU-Boot 2024.01"), std::string::npos);
  type(fd->get(), "boot\r");
  ASSERT_NE(read_until(fd->get(), "login: ").find("login: "), std::string::npos);
  // A wrong password is refused; the password is never echoed.
  type(fd->get(), "root\rwrong\r");
  // The name and the password go out in one write, and `out` runs from there to the refusal, so an
  // echoed password would show up in it.
  std::string out = read_until(fd->get(), "Login incorrect");
  EXPECT_EQ(out.find("wrong"), std::string::npos) << out;
  type(fd->get(), "root\rsecret\r");
  out = read_until(fd->get(), "root@zboard:~# ");
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("root@zboard:~# "), std::string::npos) << out;
  fd->reset();
  EXPECT_EQ(board.stop(), 0);
  // Stopping the simulator must also remove the link it created.
  EXPECT_FALSE(std::filesystem::exists(link));
}

TEST(BoardSim, ScriptedSteps) {
  zarv_serial_test::TempDir dir;
  const std::string script = dir.path() + "/script.json";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the simulator starts.
  std::ofstream(script) << R"([{"garbage": 8}, {"send": "hello\r\n"}, {"expect": "ping", "timeout": 10},
                               {"send": "pong\r\n"}, {"stage": "shell"}])";
  const std::string link = dir.path() + "/board";
  BoardSim board({"--script", script, "--link", link, "--wait-open", "--line-delay", "0"});
  ASSERT_TRUE(board.ok());
  auto fd = p::open(link, 115200);
  ASSERT_TRUE(fd) << fd.error().display();
  std::string out = read_until(fd->get(), "hello\r\n");
  // 8 noise bytes plus the 7 of "hello\r\n" make 15. This must hold before substr(8), which throws
  // on a string shorter than 8.
  ASSERT_GE(out.size(), 15u);
  EXPECT_EQ(out.substr(8), "hello\r\n");  // eight bytes of noise first
  type(fd->get(), "ping");
  out = read_until(fd->get(), "root@zboard:~# ");
  // The exact comparison also shows that the scripted stage does not echo "ping".
  EXPECT_EQ(out, "pong\r\nroot@zboard:~# ");
  type(fd->get(), "false; echo $?\r");
  EXPECT_NE(read_until(fd->get(), "1\r\nroot@zboard:~# ").find("false; echo $?\r\n1\r\n"), std::string::npos);
}
