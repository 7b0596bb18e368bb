// `zarv daemon run`: where its output goes, what the logger writes, and the outcome of a
// daemon that runs, is already running, or fails to start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli_daemon_fixture.h"  // DAEMON_FIXTURE, the stand-in daemon's path
#include "../process.h"
#include "support/temp_dir.h"

namespace {

using zarv_cli_test::ProcessResult;
using zarv_test::TempDir;

// A file that cannot be opened reads as an empty string. A check that some text is absent would
// then pass by itself, so tests also look for text that must be there.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns 0 when the path cannot be examined, which matches neither of the modes expected below.
// The mask drops the file type and keeps the permission bits along with setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The search moves on by one character after a hit, so overlapping hits count: `aa` is found twice
// in `aaa`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DaemonRun : public testing::Test {
 protected:
  ProcessResult run(const std::string& mode, bool log_file,
                    std::optional<std::string> zarv_log = std::nullopt) {
    std::vector<std::string> args{DAEMON_FIXTURE, mode};
    if (log_file) args.push_back("--log-file");
    zarv_cli_test::ProcessOptions opts;
    opts.env["ZARV_HOME"] = home();
    opts.env["ZARV_LOG"] = zarv_log;
    return zarv_cli_test::run_process(args, opts);
  }
  // A state directory whose parents do not exist yet.
  std::string home() const { return (tmp_ / "a/b").string(); }
  std::string log_path() const { return home() + "/logs/daemon.log"; }
  TempDir tmp_{"zcli", "/tmp"};  // short: the daemon's sockets live under it
};

TEST_F(DaemonRun, LogFileTakesAllOutputAndIsCreatedPrivate) {
  ProcessResult r = run("ok", true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string log = read_file(log_path());
  EXPECT_NE(log.find("info daemon started"), std::string::npos) << log;
  // This line comes from `printf`, not from the logger, so standard output itself has to be
  // redirected.
  EXPECT_NE(log.find("plain output\n"), std::string::npos) << log;
  // No filter was given, so the level is info and the debug line is dropped.
  EXPECT_EQ(log.find("debug detail"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "no colours in a file";
  EXPECT_EQ(mode_of(home() + "/logs"), 0700u);
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

TEST_F(DaemonRun, SecondRunAppendsToTheSameLog) {
  ASSERT_EQ(run("ok", true).status, 0);
  ASSERT_EQ(run("ok", true).status, 0);
  // Two hits mean that the second start kept what the first had written; a truncated log would
  // show one.
  EXPECT_EQ(count(read_file(log_path()), "daemon started"), 2u);
}

TEST_F(DaemonRun, FilterFromTheEnvironment) {
  ProcessResult debug = run("ok", false, "debug");
  // Without a log file the logger writes to standard error.
  EXPECT_NE(debug.err.find("debug detail"), std::string::npos) << debug.err;
  // An unreadable filter is quietly replaced by info.
  ProcessResult bogus = run("ok", false, "no-such-level");
  EXPECT_EQ(bogus.status, 0);
  EXPECT_NE(bogus.err.find("daemon started"), std::string::npos) << bogus.err;
  EXPECT_EQ(bogus.err.find("debug detail"), std::string::npos) << bogus.err;
  EXPECT_EQ(bogus.err.find("\x1b["), std::string::npos) << "no colours off a terminal";
  // Without --log-file nothing is created.
  EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(DaemonRun, AlreadyRunningIsSuccess) {
  ProcessResult plain = run("running", false);
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.err.find("zarv: the zarv daemon is already running\n"), std::string::npos) << plain.err;

  // The message is written after the daemon has returned, so the redirection to the log must still
  // hold then.
  ProcessResult logged = run("running", true);
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.err, "");
  EXPECT_NE(read_file(log_path()).find("zarv: the zarv daemon is already running\n"), std::string::npos);
}

TEST_F(DaemonRun, StartFailureIsReportedOnceWithStatusTwo) {
  ProcessResult r = run("fail", true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  std::string log = read_file(log_path());
  // A count, not a mere search: it would catch the failure being printed both where the daemon is
  // run and by the caller that gets the result.
  EXPECT_EQ(count(log, "zarv: state directory must belong to this user\n"), 1u) << log;
}

TEST_F(DaemonRun, UnusableLogDirectoryStopsBeforeTheDaemon) {
  std::filesystem::create_directories(home());
  // A plain file takes the name that the log directory needs. The parent has to exist first, as a
  // stream does not create directories.
  std::ofstream(home() + "/logs") << "not a directory";
  ProcessResult r = run("ok", true);
  EXPECT_EQ(r.status, 2);
  // The message reaches standard error because the failure comes before output is switched to the
  // log.
  EXPECT_EQ(r.err, "zarv: preparing the private directory " + home() + "/logs: File exists (os error 17)\n");
  EXPECT_EQ(r.err.find("daemon started"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

}  // namespace
