/*
 * Runs the store's file helpers on real files and checks both the error they report and what is
 * left on disk. Most tests prepare entries in a temporary directory, make one call, and then read
 * contents and modes back. Names beginning with ".zarv-" tie two parts together: atomic writes
 * must leave none behind, and the start-up sweep removes those of a writer that was killed. Two
 * tests need another process, one to fail a write half way and one to trace the order of system
 * calls.
 */
#include "store/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

using namespace zarv_store;
using zarv_base::ErrorKind;
using zarv_store_test::slurp;
using zarv_store_test::spit;
using zarv_store_test::TempDir;

namespace {

// Reads the mode of the entry itself, so a link isn't followed, and keeps the special bits beside
// the permissions.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Looks for leftovers of atomic_write by their prefix, directly in the given directory and not
// below it.
bool has_temp_files(const std::filesystem::path& dir) {
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".zarv-")) return true;
  return false;
}

}  // namespace

TEST(OpenRegular, RefusesWhatIsNotAnOwnedRegularFile) {
  TempDir t;
  spit(t / "file", "x");
  ASSERT_EQ(::symlink((t / "file").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // This gives "file" and "hard" a link count of 2 each, which is what the check for writing looks
  // at.
  ASSERT_EQ(::link((t / "file").c_str(), (t / "hard").c_str()), 0);
  std::filesystem::create_directory(t / "dir");

  // A final symbolic link fails with the system's error, for reading and writing.
  for (bool write : {false, true}) {
    auto r = open_regular(t / "link", write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ELOOP);
  }
  // For writing too: a FIFO nobody reads fails to open at all, and is still no regular file.
  for (bool write : {false, true}) {
    // A plain open of a FIFO waits for the other end, so a blocking open would hang the test here.
    // Opening a directory for writing fails in the system call itself and must still give this
    // same message.
    for (const char* name : {"fifo", "dir"}) {
      auto r = open_regular(t / name, write);
      ASSERT_FALSE(r) << name << write;
      EXPECT_EQ(r.error().message(), "log entry is not a regular file") << name << write;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    }
  }
  // A hard-linked file may be read but not written.
  EXPECT_TRUE(open_regular(t / "hard", false));
  // Writing through one name would change the content seen under the other, so a second link rules
  // out writing.
  auto w = open_regular(t / "hard", true);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "log writes require an owned file with one hard link");
  EXPECT_EQ(w.error().kind(), ErrorKind::PermissionDenied);
  // Reading a missing file fails with not-found; writing creates it private.
  auto missing = open_regular(t / "new", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(open_regular(t / "new", true));
  EXPECT_EQ(mode_of(t / "new"), 0600u);
}

TEST(OpenRegular, WritesAppend) {
  TempDir t;
  spit(t / "f", "abc");
  // Opening for writing neither truncates nor starts at the beginning: "def" lands behind the
  // existing "abc".
  auto f = open_regular(t / "f", true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_all(f->get(), "def"));
  EXPECT_EQ(slurp(t / "f"), "abcdef");
}

TEST(AtomicWrite, CreatesPrivateAndKeepsTheOldMode) {
  TempDir t;
  ASSERT_TRUE(atomic_write(t / "new", "hello"));
  EXPECT_EQ(slurp(t / "new"), "hello");
  EXPECT_EQ(mode_of(t / "new"), 0600u);

  // The content arrives in a new file that is renamed over the old one, so the old mode has to be
  // carried over. Without that, 0644 would turn into the private 0600 of a new file.
  spit(t / "shared", "old");
  ASSERT_EQ(::chmod((t / "shared").c_str(), 0644), 0);
  ASSERT_TRUE(atomic_write(t / "shared", "new content"));
  EXPECT_EQ(slurp(t / "shared"), "new content");
  EXPECT_EQ(mode_of(t / "shared"), 0644u);
  EXPECT_FALSE(has_temp_files(t.path()));
}

TEST(AtomicWrite, RelativeNameGoesToTheCurrentDirectory) {
  TempDir t;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  // A bare name has an empty parent path, which has to stand for the current directory and not
  // count as a missing parent.
  auto r = atomic_write("plain.txt", "x");
  // The current directory belongs to the whole process, so it is restored before the assertion,
  // which would leave the test early on failure.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(t / "plain.txt"), "x");
}

TEST(AtomicWrite, RefusesBadDestinations) {
  TempDir t;
  spit(t / "target", "keep");
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  std::filesystem::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "dir", "fifo"}) {
    auto r = atomic_write(t / name, "new");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "destination must be a regular file");
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  // A rename would have replaced the link itself, so its survival shows that the refusal came
  // first.
  EXPECT_TRUE(std::filesystem::is_symlink(t / "link"));
  EXPECT_EQ(slurp(t / "target"), "keep");
  for (const char* p : {"", "/", "//"}) {
    auto r = atomic_write(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "file needs a parent directory");
  }
  EXPECT_FALSE(has_temp_files(t.path()));
}

TEST(AtomicWrite, CreationErrorNamesTheTemporaryPath) {
  TempDir t;
  auto r = atomic_write(t / "missing" / "file", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  // The end of the temporary name differs from run to run, so the comparison stops at its fixed
  // prefix.
  EXPECT_NE(r.error().message().find(" at path \"" + (t / "missing").string() + "/.zarv-"), std::string::npos)
      << r.error().message();
}

// A write that fails half way (file size limit) leaves no temporary file and the old
// content in place. Runs in a child so the limit touches nothing else.
TEST(AtomicWrite, FailedWriteCleansUp) {
  TempDir t;
  spit(t / "cfg", "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 10 bytes and the write is 100, so it begins and then fails. SIGXFSZ is ignored
    // above because its default action would kill the child before the error could be returned.
    struct rlimit rl{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto r = atomic_write(t / "cfg", std::string(100, 'x'));
    // The exit code carries the result to the parent: 1 if the write succeeded after all, 2 if the
    // error doesn't name the path. _exit skips destructors, so the child can't delete the
    // directory that the parent still checks.
    if (r) ::_exit(1);
    if (r.error().message().find(" at path \"") == std::string::npos) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(t / "cfg"), "old");
  EXPECT_FALSE(has_temp_files(t.path()));
}

// Helper run under strace by the next test; does nothing in a normal run.
TEST(AtomicWriteTraced, Helper) {
  // The variable is set by the traced command below, so a normal run of all tests skips this one.
  const char* target = std::getenv("ZARV_TEST_ATOMIC_TARGET");
  if (!target) GTEST_SKIP() << "only run under strace by AtomicWrite.SyncsBeforeRename";
  ASSERT_TRUE(atomic_write(target, "traced content"));
}

// The content must be on disk before the rename, or a crash could leave the name on an incomplete
// file. Syncing the directory afterwards makes the rename itself last.
TEST(AtomicWrite, SyncsBeforeRenameAndTheDirectoryAfter) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  TempDir t;
  // The test program starts itself again under strace, filtered down to the helper.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string out = (t / "trace").string();
  // The leak checker cannot run under a tracer; the traced child only writes one file.
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 ZARV_TEST_ATOMIC_TARGET=" + (t / "cfg").string() +
                    " strace -f -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " + out + " " + self +
                    " --gtest_filter=AtomicWriteTraced.Helper >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // strace may be installed but not allowed to trace, and then the file was never written. A
  // failure with the file present is a real one and reaches the assertion below.
  if (rc != 0 && !std::filesystem::exists(t / "cfg")) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(slurp(t / "cfg"), "traced content");
  std::istringstream trace(slurp(out));
  std::vector<std::string> calls;
  for (std::string line; std::getline(trace, line);) {
    // The opening bracket keeps "rename(" from matching "renameat(". An fdatasync line matches
    // none of these, so the expected sequence needs real fsync calls.
    for (const char* name : {"fsync(", "rename(", "renameat(", "renameat2("}) {
      if (line.find(name) != std::string::npos) {
        std::string n = name;
        // Which rename call the C library uses differs between platforms, so all three count as
        // the same step.
        calls.push_back(n.starts_with("rename") ? "rename" : "fsync");
      }
    }
  }
  ASSERT_EQ(calls, (std::vector<std::string>{"fsync", "rename", "fsync"})) << slurp(out);
}

TEST(ReadText, LimitsAndRefusals) {
  TempDir t;
  spit(t / "ten", "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  auto ok = read_text(t / "ten", 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "0123456789");
  auto big = read_text(t / "ten", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "file exceeds the size limit");
  EXPECT_EQ(big.error().kind(), ErrorKind::InvalidData);

  spit(t / "bad", "ok \xff\xfe");
  auto bad = read_text(t / "bad", 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");

  // Over the limit, even when the cut would split a character.
  spit(t / "utf", "aé");
  // The file has three bytes, two of them for the last letter. The size error must win over the
  // UTF-8 error that half a letter would cause.
  auto cut = read_text(t / "utf", 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "file exceeds the size limit");

  ASSERT_EQ(::symlink((t / "ten").c_str(), (t / "link").c_str()), 0);
  EXPECT_FALSE(read_text(t / "link", 100));
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  auto fifo = read_text(t / "fifo", 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "log entry is not a regular file");

  auto missing = read_text(t / "none", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  spit(t / "empty", "");
  // A limit of 0 still accepts an empty file, since nothing exceeds it.
  auto empty = read_text(t / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

namespace {

// A writer killed mid-way leaves its temporary: the start-up sweep removes exactly those
// (old enough, of the writer's own name pattern, regular files), nothing else.
TEST(StaleTemporaries, OnlyOldFilesOfTheWritersPatternGo) {
  TempDir t;
  // One fixed time serves both for setting the ages and for the sweep, so the file of 61 seconds
  // stays just past the limit of 60 however long the test takes.
  const auto now = std::chrono::system_clock::now();
  // Sets the times of the entry itself, which lets a symbolic link be aged without touching its
  // target.
  auto aged = [&](const std::string& name, std::chrono::seconds age) {
    const auto when = now - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  // The pattern is ".zarv-" and exactly six letters or digits. "skill" has five, "abcdefg" has
  // seven, and "abc-ef" has six characters but one is a hyphen.
  const std::vector<Case> cases{
      {".zarv-aB3xY9", std::chrono::seconds(3600), true},
      {".zarv-000000", std::chrono::seconds(61), true},
      {".zarv-fresh1", std::chrono::seconds(5), false},  // a write in progress elsewhere
      {".zarv-skill", std::chrono::seconds(3600), false},
      {".zarv-keys.lock", std::chrono::seconds(3600), false},
      {".zarv-abcdefg", std::chrono::seconds(3600), false},
      {".zarv-abc-ef", std::chrono::seconds(3600), false},
      {"zarv-abcdef", std::chrono::seconds(3600), false},
      {"config.toml", std::chrono::seconds(3600), false},
  };
  for (const auto& c : cases) {
    spit(t / c.name, "x");
    aged(c.name, c.age);
  }
  std::filesystem::create_directory(t / ".zarv-dir123");
  ASSERT_EQ(::symlink((t / "config.toml").c_str(), (t / ".zarv-link12").c_str()), 0);
  // "link12" fits the pattern and is now old enough, so being a link is what must keep it.
  aged(".zarv-link12", std::chrono::seconds(3600));

  // The two are the first cases of the table; the count covers removed files, not files looked at.
  EXPECT_EQ(remove_stale_temporaries(t.path(), now, std::chrono::seconds(60)), 2u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(t / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(t / ".zarv-dir123"));
  EXPECT_TRUE(std::filesystem::is_symlink(t / ".zarv-link12"));
  // A directory that doesn't exist counts as having nothing to remove.
  EXPECT_EQ(remove_stale_temporaries(t / "missing", now, std::chrono::seconds(60)), 0u);
}

}  // namespace
