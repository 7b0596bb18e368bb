#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fake_tree.h"
#include "serial/holders.h"

namespace h = zarv_serial::holders;
using namespace std::chrono_literals;
using zarv_serial_test::Pty;

namespace {

// A child process of this test, killed and reaped when the test ends.
class Child {
 public:
  // Runs `body` in a forked child; the child exits with what it returns.
  template <class F>
  explicit Child(F body) {
    // The child holds the write end of a pipe until it runs another program (close-on-exec)
    // or says that its body returned; execed() reads the outcome.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      // Out of the way of the descriptors that the body opens or replaces.
      int done = ::fcntl(p[1], F_DUPFD_CLOEXEC, 100);
      ::close(p[1]);
      int code = body();
      (void)!::write(done, "x", 1);
      ::_exit(code);
    }
    ::close(p[1]);
    if (pid_ > 0) exec_pipe_ = p[0];
    else ::close(p[0]);
  }
  ~Child() {
    if (exec_pipe_ >= 0) ::close(exec_pipe_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  // Waits until the child has replaced itself with another program: from then on its
  // descriptors and command line are that program's. False when its body returned instead.
  bool execed() {
    if (exec_pipe_ < 0) return false;
    char c;
    ssize_t n;
    do {
      n = ::read(exec_pipe_, &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(exec_pipe_);
    exec_pipe_ = -1;
    return n == 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the child; returns its exit status (or -1).
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int exec_pipe_ = -1;
};

// Opens `path` onto each of `fds` and runs `sleep 30`.
int hold_and_sleep(const std::string& path, std::vector<int> fds) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return 100;
  for (int target : fds) ::dup2(fd, target);
  if (std::find(fds.begin(), fds.end(), fd) == fds.end()) ::close(fd);
  ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
  return 101;
}

// Scans until `pred` holds for the scan: for a child that opens the device and stays in this
// program. The bound is a safety net, for a machine that runs this child late.
template <class Pred>
h::Scan scan_until(const std::vector<std::string>& paths, Pred pred) {
  h::Scan s;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    s = h::scan_nodes(paths);
    if (pred(s)) break;
    std::this_thread::sleep_for(25ms);
  }
  return s;
}

}  // namespace

TEST(Holders, PureHelpers) {
  const char raw[8] = {'s', 'l', 'e', 'e', 'p', '\0', 'x', 'y'};
  EXPECT_EQ(h::c_chars(raw), "sleep");
  const char full[3] = {'a', 'b', 'c'};
  EXPECT_EQ(h::c_chars(full), "abc");
  const char bad[3] = {'a', '\xff', '\0'};
  EXPECT_EQ(h::c_chars(bad), "a\uFFFD");

  struct Case {
    size_t ids, threads, chunk, running;
  };
  for (Case c : {Case{3, 16, 1, 3}, Case{100, 16, 7, 15}, Case{0, 16, 1, 0}, Case{16, 16, 1, 16},
                 Case{17, 16, 2, 9}, Case{5, 4, 2, 3}}) {
    h::Plan p = h::plan(c.ids, c.threads);
    EXPECT_EQ(p.chunk, c.chunk) << c.ids;
    EXPECT_EQ(p.threads, c.running) << c.ids;
  }
  EXPECT_GE(h::scan_threads(), 1u);
  EXPECT_LE(h::scan_threads(), 16u);

  EXPECT_EQ(h::outcome_text(h::StopOutcome::Terminated), "terminated");
  EXPECT_EQ(h::outcome_text(h::StopOutcome::Killed), "killed");
  EXPECT_EQ(h::outcome_text(h::StopOutcome::Stuck), "stuck");
  EXPECT_EQ(h::outcome_text(h::StopOutcome::Gone), "gone");
  EXPECT_EQ(h::outcome_text(h::StopOutcome::NotPermitted), "not_permitted");
}

TEST(Holders, FindsChildrenWithTheirDescriptorsButNeverItself) {
  Pty pty;
  // This process holds the device too; a scan never lists the scanning process.
  int own = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  zarv_serial_test::TempDir dir;
  std::string link = dir.path() + "/ttyUSB0";
  ASSERT_EQ(::symlink(pty.slave().c_str(), link.c_str()), 0);

  Child a([&] { return hold_and_sleep(pty.slave(), {3, 7}); });
  Child b([&] { return hold_and_sleep(link, {5}); });
  // Until its exec a child still holds this process's descriptors too.
  ASSERT_TRUE(a.execed());
  ASSERT_TRUE(b.execed());
  h::Scan s = h::scan_nodes({link});
  ASSERT_EQ(s.holders.size(), 2u);
  const h::Holder& first = s.holders[0];
  const h::Holder& second = s.holders[1];
  EXPECT_LT(first.pid, second.pid);  // same path: by ascending pid
  const h::Holder& ha = first.pid == a.pid() ? first : second;
  const h::Holder& hb = first.pid == a.pid() ? second : first;
  EXPECT_EQ(ha.pid, a.pid());
  EXPECT_EQ(ha.fds, (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(hb.pid, b.pid());
  EXPECT_EQ(hb.fds, (std::vector<int32_t>{5}));
  for (const h::Holder* x : {&ha, &hb}) {
    EXPECT_EQ(x->path, link);  // reported under the listed node
    EXPECT_EQ(x->ppid, ::getpid());
    EXPECT_EQ(x->uid, ::geteuid());
    EXPECT_EQ(x->name, "sleep");
    EXPECT_EQ(x->command, "sleep 30");
    ASSERT_TRUE(x->started);
    auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    EXPECT_LE(*x->started, now + 2);
    EXPECT_GE(*x->started + 120, now);
  }

  // The plain predicate form reports the path as the kernel gives it. The device is compared
  // too: a terminal of another devpts instance (a container's) can read the same path.
  const auto device = h::device_of(pty.slave());
  ASSERT_TRUE(device);
  h::Scan raw = h::scan([&](std::string_view p) { return p == pty.slave(); },
                        [&](std::string_view, const h::Device& d) { return h::same_device(d, *device); });
  ASSERT_EQ(raw.holders.size(), 2u);
  EXPECT_EQ(raw.holders[0].path, pty.slave());
  for (const auto& x : raw.holders) EXPECT_NE(x.pid, ::getpid());

  // Another path is not held by anyone.
  Pty other;
  EXPECT_TRUE(h::scan_nodes({other.slave()}).holders.empty());
  ::close(own);
}

TEST(Holders, OneHolderPerPathSortedByPath) {
  Pty p1, p2;
  std::string lo = p1.slave() < p2.slave() ? p1.slave() : p2.slave();
  std::string hi = p1.slave() < p2.slave() ? p2.slave() : p1.slave();
  Child c([&] {
    int a = ::open(hi.c_str(), O_RDWR | O_NOCTTY);
    int b = ::open(lo.c_str(), O_RDWR | O_NOCTTY);
    if (a < 0 || b < 0) return 100;
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    return 101;
  });
  ASSERT_TRUE(c.execed());
  h::Scan s = h::scan_nodes({p1.slave(), p2.slave()});
  ASSERT_EQ(s.holders.size(), 2u);
  EXPECT_EQ(s.holders[0].path, lo);
  EXPECT_EQ(s.holders[1].path, hi);
  EXPECT_EQ(s.holders[0].pid, c.pid());
  EXPECT_EQ(s.holders[1].pid, c.pid());
}

TEST(Holders, StopTerminatesAPoliteChild) {
  Pty pty;
  Child c([&] { return hold_and_sleep(pty.slave(), {3}); });
  ASSERT_TRUE(c.execed());
  h::Scan s = h::scan_nodes({pty.slave()});
  ASSERT_EQ(s.holders.size(), 1u);
  EXPECT_EQ(h::stop(s.holders[0], 2s), h::StopOutcome::Terminated);
  EXPECT_FALSE(h::alive(c.pid()));  // a zombie until reaped: not alive
  c.reap();
  EXPECT_EQ(h::stop(s.holders[0], 100ms), h::StopOutcome::Gone);
}

TEST(Holders, StopKillsAChildThatIgnoresTerm) {
  Pty pty;
  Child c([&]() -> int {
    ::signal(SIGTERM, SIG_IGN);
    int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return 100;
    for (;;) ::pause();
  });
  h::Scan s = scan_until({pty.slave()}, [](const h::Scan& s) { return !s.holders.empty(); });
  ASSERT_EQ(s.holders.size(), 1u);
  ASSERT_EQ(s.holders[0].pid, c.pid());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h::stop(s.holders[0], 300ms), h::StopOutcome::Killed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(Holders, ReusedPidIsNotSignalled) {
  Child c([]() -> int {
    for (;;) ::pause();
  });
  ASSERT_TRUE(h::alive(c.pid()));
  h::Holder stale;
  stale.pid = c.pid();
  stale.start_ticks = 1;  // some earlier process that had this pid
  EXPECT_EQ(h::stop(stale, 100ms), h::StopOutcome::Gone);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(h::alive(c.pid()));
  EXPECT_EQ(h::stop(-1, 10ms), h::StopOutcome::Gone);
  EXPECT_EQ(h::stop(0, 10ms), h::StopOutcome::Gone);
}

TEST(Holders, CommandLine) {
  Child c([] {
    ::execl("/bin/sleep", "sleep", "30", "0", "0s", static_cast<char*>(nullptr));
    return 101;
  });
  ASSERT_TRUE(c.execed());
  EXPECT_EQ(h::command_line(c.pid()), "sleep 30 0 0s");
  EXPECT_FALSE(h::command_line(-5));
}

TEST(Holders, AnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child under another user";
  Child target([]() -> int {
    for (;;) ::pause();
  });
  // A second child, under the nobody user, tries to stop the first and scans.
  Child nobody([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
    h::StopOutcome o = h::stop(target.pid(), 1s);
    h::Scan s = h::scan([](std::string_view) { return true; });
    return static_cast<int>(o) * 10 + (s.denied > 0 ? 1 : 0);
  });
  int code = nobody.reap();
  EXPECT_EQ(code / 10, static_cast<int>(h::StopOutcome::NotPermitted));
  EXPECT_EQ(code % 10, 1);  // root's processes were counted as unreadable
  EXPECT_TRUE(h::alive(target.pid()));
}

namespace {

// A scripted process on a fake clock: it dies `term_after` after SIGTERM (never when
// absent), or `kill_after` after SIGKILL.
class FakeProcess final : public h::StopProbe {
 public:
  bool alive_at_start = true;
  int term_errno = 0;
  std::optional<std::chrono::milliseconds> term_after, kill_after;
  std::vector<int> signals;
  int sleeps = 0;

  bool alive() override {
    if (!alive_at_start) return false;
    if (term_at_ && term_after && now_ >= *term_at_ + *term_after) return false;
    if (kill_at_ && kill_after && now_ >= *kill_at_ + *kill_after) return false;
    return true;
  }
  int signal(int sig) override {
    signals.push_back(sig);
    if (sig == SIGTERM) {
      if (term_errno) return term_errno;
      term_at_ = now_;
    }
    if (sig == SIGKILL) kill_at_ = now_;
    return 0;
  }
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds d) override {
    EXPECT_EQ(d, 25ms);
    ++sleeps;
    now_ += d;
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_); }

 private:
  std::chrono::steady_clock::time_point start_{}, now_{};
  std::optional<std::chrono::steady_clock::time_point> term_at_, kill_at_;
};

}  // namespace

TEST(Holders, StopSequence) {
  struct Case {
    std::string what;
    std::function<void(FakeProcess&)> setup;
    h::StopOutcome want;
    std::vector<int> signals;
    std::chrono::milliseconds elapsed;
  };
  const Case cases[] = {
      {"gone", [](FakeProcess& p) { p.alive_at_start = false; }, h::StopOutcome::Gone, {}, 0ms},
      {"not permitted", [](FakeProcess& p) { p.term_errno = EPERM; }, h::StopOutcome::NotPermitted, {SIGTERM}, 0ms},
      {"other signal failure is ignored", [](FakeProcess& p) { p.term_errno = ESRCH; p.kill_after = 0ms; },
       h::StopOutcome::Killed, {SIGTERM, SIGKILL}, 2000ms},
      {"terminated at once", [](FakeProcess& p) { p.term_after = 0ms; }, h::StopOutcome::Terminated, {SIGTERM}, 0ms},
      {"terminated after 100 ms", [](FakeProcess& p) { p.term_after = 100ms; }, h::StopOutcome::Terminated,
       {SIGTERM}, 100ms},
      {"ignores TERM", [](FakeProcess& p) { p.kill_after = 50ms; }, h::StopOutcome::Killed, {SIGTERM, SIGKILL}, 2050ms},
      {"stuck", [](FakeProcess&) {}, h::StopOutcome::Stuck, {SIGTERM, SIGKILL}, 4000ms},
  };
  for (const Case& c : cases) {
    FakeProcess p;
    c.setup(p);
    EXPECT_EQ(h::stop_with(p, 2000ms), c.want) << c.what;
    EXPECT_EQ(p.signals, c.signals) << c.what;
    EXPECT_EQ(p.elapsed(), c.elapsed) << c.what;
  }
}

TEST(Holders, UnlistedUsbSerialNodes) {
  struct Case {
    const char* kernel_path;
    const char* dev_root;
    std::optional<std::string> node;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0 (deleted)", "/dev", "/dev/ttyUSB0"},
      {"/dev/ttyACM12 (deleted)", "/dev/", "/dev/ttyACM12"},
      {"/dev/ttyUSB3", "/dev", "/dev/ttyUSB3"},
      {"/tmp/r/dev/ttyUSB0 (deleted)", "/tmp/r/dev", "/tmp/r/dev/ttyUSB0"},
      // Never a terminal of another kind, nor a node outside the dev root.
      {"/dev/tty", "/dev", std::nullopt},
      {"/dev/tty1 (deleted)", "/dev", std::nullopt},
      {"/dev/pts/3", "/dev", std::nullopt},
      {"/dev/ttyS0 (deleted)", "/dev", std::nullopt},
      {"/dev/ttyUSB", "/dev", std::nullopt},
      {"/dev/sub/ttyUSB0", "/dev", std::nullopt},
      {"/devx/ttyUSB0", "/dev", std::nullopt},
      {"/tmp/r/dev/ttyUSB0", "/dev", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(h::unlisted_node(c.kernel_path, c.dev_root), c.node) << c.kernel_path;
}

// A process keeps the node of an adapter that was unplugged: its descriptor now names
// "<node> (deleted)", and the scan reports it under the node's path.
TEST(Holders, HolderOfARemovedNodeIsFoundUnderTheNodesPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  // A pseudo-terminal slave opens only through its own file system, so the fixture's node
  // is a copy of the null device.
  struct stat st{};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  zarv_serial_test::TempDir dir;
  std::string node = dir.path() + "/ttyUSB7";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev), 0);
  Child c([&] { return hold_and_sleep(node, {4}); });
  ASSERT_TRUE(c.execed());
  h::Scan s = h::scan_serial({}, dir.path());
  ASSERT_EQ(s.holders.size(), 1u);
  ASSERT_EQ(::unlink(node.c_str()), 0);
  s = h::scan_serial({}, dir.path());
  ASSERT_EQ(s.holders.size(), 1u);
  EXPECT_EQ(s.holders[0].pid, c.pid());
  EXPECT_EQ(s.holders[0].path, node);
  // The listed-nodes scan alone does not see it.
  EXPECT_TRUE(h::scan_nodes({}).holders.empty());
}
