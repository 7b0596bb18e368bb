/*
 * Checks how bridge processes are picked out by command line, user and pid, and how they are
 * ended. The first test gives command lines straight to the parser. The fixture tests write a
 * small /proc tree into a temporary directory and pass it as the root, with a callback in place of
 * the signal, so no real process is touched. The last test forks a real shell and ends it through
 * the system's own /proc.
 */
#include "access/bridges.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace remote = zarv_daemon::remote;
namespace fs = std::filesystem;

namespace {

// In these cases a name comes back only when `bridge` follows the program directly, `--role`
// follows that, and `--as` has a value. Spaces around the whole line do no harm, and of two `--as`
// the first counts: `--as bob --as eve` gives "bob".
TEST(BridgeProcessName, SignalsOnlyTheBridgeItself) {
  struct Case {
    std::string args;
    std::optional<std::string> name;
  } cases[] = {
      {"/usr/local/bin/zarv bridge --role viewer --as bob", "bob"},
      {"zarv bridge --role agent --as ci --ports a,b", "ci"},
      {"  /opt/z/zarv bridge --role human --as eve  ", "eve"},
      {"/usr/bin/zarv bridge --role viewer --as", std::nullopt},
      {"/usr/bin/zarv bridge --role viewer --as  ", std::nullopt},
      {"/usr/bin/zarv bridge --role viewer", std::nullopt},
      {"/usr/bin/zarv bridge --as bob", std::nullopt},
      // A shell running the bridge, an editor or a pager showing its command line.
      {"sh -c /usr/bin/zarv bridge --role viewer --as bob", std::nullopt},
      {"bash -c zarv bridge --role viewer --as bob", std::nullopt},
      {"/bin/sh -c '/usr/bin/zarv' bridge --role viewer --as bob", std::nullopt},
      {"\"/usr/bin/zarv\" bridge --role viewer --as bob", std::nullopt},
      {"vim zarv bridge --role viewer --as bob", std::nullopt},
      {"./zarv bridge --role viewer --as bob", std::nullopt},
      {"/usr/bin/zarv --verbose bridge --role viewer --as bob", std::nullopt},
      {" bridge --role viewer --as bob", std::nullopt},
      {"/usr/bin/zarv bridge --role viewer --as bob --as eve", "bob"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::bridge_process_name(c.args), c.name) << c.args;
}

// A /proc of made-up processes.
class FakeProc : public ::testing::Test {
 protected:
  // Must stay declared before `root_`, which is initialised from its path.
  zarv_test::TempDir tmp_{"zarv-proc"};
  fs::path root_ = tmp_.path();

  // Writes the three files of one process. `effective` also fills the saved and filesystem user
  // ids, so a set-uid process is made by passing a `real` that differs from it.
  void add(int32_t pid, uint32_t real, uint32_t effective, const std::string& cmdline, uint64_t ticks = 1000,
           const std::string& comm = "zarv") {
    fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    zarv_test::write_file(dir / "cmdline", cmdline);
    zarv_test::write_file(dir / "status", "Name:\t" + comm + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                                               std::to_string(real) + "\t" + std::to_string(effective) + "\t" +
                                               std::to_string(effective) + "\t" + std::to_string(effective) +
                                               "\nGid:\t0\t0\t0\t0\n");
    // `ticks` lands in field 22, which Linux defines as the start time; adding or dropping a
    // number before it would make a reader pick up another field.
    std::string stat = std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " +
                       std::to_string(pid) + " 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(ticks) +
                       " 1000000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    zarv_test::write_file(dir / "stat", stat);
  }

  // Runs the search as process 10 of user 1000. The returned pids are those offered to the
  // callback, while `count` receives the function's own tally, so the two differ when the callback
  // answers false.
  std::vector<int32_t> killed(std::optional<std::string_view> name, size_t* count = nullptr) {
    std::vector<int32_t> pids;
    size_t n = remote::kill_bridges_in(root_, 10, 1000, name, [&](const remote::ProcessEntry& p) {
      pids.push_back(p.pid);
      return p.pid != 66;  // 66 ends before it is reached
    });
    // Directory listings come in no fixed order, so the pids are sorted before they are compared.
    std::sort(pids.begin(), pids.end());
    if (count) *count = n;
    return pids;
  }
};

TEST_F(FakeProc, NoBridgesAnswersZero) {
  // The explicit length 18 keeps the NUL bytes between and after the arguments; built from the
  // bare literal, the string would stop after "/sbin/init".
  add(1, 0, 0, std::string("/sbin/init\0splash\0", 18));
  add(20, 1000, 1000, std::string("bash\0", 5));
  size_t n = 99;
  EXPECT_EQ(killed(std::nullopt, &n), std::vector<int32_t>{});
  EXPECT_EQ(n, 0u);
}

TEST_F(FakeProc, SignalsOurOwnBridgesByName) {
  // Ends each argument with a NUL byte, the form in which Linux gives /proc/<pid>/cmdline.
  auto argv = [](std::vector<std::string> args) {
    std::string out;
    for (auto& a : args) out += a + std::string(1, '\0');
    return out;
  };
  add(10, 1000, 1000, argv({"/usr/bin/zarv", "bridge", "--role", "viewer", "--as", "bob"}));  // this process
  add(21, 1000, 1000, argv({"/usr/bin/zarv", "bridge", "--role", "viewer", "--as", "bob"}));
  add(22, 1000, 1000, argv({"/usr/bin/zarv", "bridge", "--role", "agent", "--as", "eve", "--ports", "a"}));
  add(23, 0, 0, argv({"/usr/bin/zarv", "bridge", "--role", "viewer", "--as", "bob"}));      // root's
  add(24, 1001, 1001, argv({"/usr/bin/zarv", "bridge", "--role", "viewer", "--as", "bob"}));  // another user's
  add(25, 1000, 0, argv({"/usr/bin/zarv", "bridge", "--role", "viewer", "--as", "bob"}));     // set-uid
  add(26, 1000, 1000, argv({"sh", "-c", "/usr/bin/zarv bridge --role viewer --as bob"}));
  add(27, 1000, 1000, argv({"/usr/bin/zarv", "bridge", "--role", "viewer", "--as", "bobby"}));
  add(28, 1000, 1000, "");  // a zombie: no arguments left
  add(29, 1000, 1000, argv({"/opt/zarv-1.2", "bridge", "--role", "viewer", "--as", "bob"}));  // not "zarv bridge"
  add(66, 1000, 1000, argv({"zarv", "bridge", "--role", "viewer", "--as", "bob"}));
  fs::create_directories(root_ / "self");
  fs::create_directories(root_ / "77");  // vanished while listed: no files
  zarv_test::write_file(root_ / "uptime", "1 1\n");

  size_t n = 0;
  // Names match whole, so "bob" does not reach "bobby" (27). Process 66 is offered to the
  // callback, which answers false for it, so two pids are seen but only one is counted.
  EXPECT_EQ(killed("bob", &n), (std::vector<int32_t>{21, 66}));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(killed(std::nullopt, &n), (std::vector<int32_t>{21, 22, 27, 66}));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(killed("nobody", &n), std::vector<int32_t>{});
}

TEST_F(FakeProc, ReportsTheStartTimeThatTellsAReusedPidApart) {
  // The name holds a space and both parentheses, so stat reads "30 (odd) name (x) S 1 ...". A
  // reader that stopped at the first ")" would count its fields from the wrong place and miss the
  // start time.
  add(30, 1000, 1000, std::string("zarv\0bridge\0--role\0viewer\0--as\0bob\0", 35), 987654321,
      "odd) name (x");
  auto found = remote::find_bridges(root_, 10, 1000, "bob");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 30);
  EXPECT_EQ(found[0].start_ticks, 987654321u);
  EXPECT_EQ(found[0].args, "zarv bridge --role viewer --as bob");
}

TEST(KillBridges, EndsARealBridgeOfThisUser) {
  // A shell running a script named zarv has the command line of a bridge; it waits on a pipe.
  zarv_test::TempDir tmp{"zarv-kb"};
  fs::path script = tmp.path() / "zarv";
  zarv_test::write_file(script, "read x\n");
  // The test's own pid makes the name unlikely to match a bridge that really runs on this machine
  // or belongs to a parallel test run.
  std::string name = "kbtest" + std::to_string(::getpid());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[1]);
    ::execl("/bin/sh", "/bin/sh", script.c_str(), "bridge", "--role", "viewer", "--as", name.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  ASSERT_GT(pid, 0);
  // Until `execl` has run, the child still shows the test's own command line. Polls each 10 ms for
  // at most 30 s, so that the kill below finds the bridge.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       remote::find_bridges("/proc", ::getpid(), ::geteuid(), name).empty() && std::chrono::steady_clock::now() < end;)
    ::usleep(10000);
  // Has to come before the real kill: the child is still running here, so a zero means that the
  // name did not match.
  EXPECT_EQ(remote::kill_bridges("someone-else"), 0u);
  EXPECT_EQ(remote::kill_bridges(name), 1u);
  int status = 0;
  // The write end of the pipe stays open in this process until after the wait. Closed earlier, it
  // would give the script end of file, and the child could exit by itself instead of by the
  // signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[1]);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

}  // namespace
