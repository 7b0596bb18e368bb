// State directory, lock and socket checks on a real file system.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/main/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zarv_base::ErrorKind;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Files : public ::testing::Test {
 protected:
  zarv_test::TempDir tmp_{"zdf", "/tmp"};  // short: socket paths go in it
  const fs::path& dir_ = tmp_.path();
};

TEST_F(Files, PrivateDirCreatesParentsPrivateAndTightensExisting) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(zarv_daemon::private_dir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);

  auto open_dir = dir_ / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(zarv_daemon::private_dir(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);
}

TEST_F(Files, PrivateDirRefusesLinkAndFile) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // The system's own error for a link where a directory must be (ENOTDIR or ELOOP), with
  // the directory it is about.
  for (const char* what : {"link", "file"}) {
    if (std::string(what) == "file") std::ofstream(dir_ / "file") << "x";
    auto r = zarv_daemon::private_dir(dir_ / what);
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().os_error(), 0) << what;
    EXPECT_EQ(r.error().message(), "preparing the private directory " + (dir_ / what).string()) << what;
  }
}

TEST_F(Files, LockIsExclusiveAndTightensWithoutTouchingContent) {
  auto path = dir_ / "daemon.lock";
  std::ofstream(path) << "keep";
  ::chmod(path.c_str(), 0644);
  auto first = zarv_daemon::take_lock(path);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  auto second = zarv_daemon::take_lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::AddrInUse);
  EXPECT_EQ(second.error().display(), "the zarv daemon is already running");

  first->close();
  EXPECT_TRUE(zarv_daemon::take_lock(path));
}

// A lock file no daemon may take is refused in one line that names it, why, and what to do,
// before anything is opened: the start and the look before a restart say the same.
TEST_F(Files, LockRefusesLinksAndOtherObjects) {
  std::ofstream(dir_ / "target") << "";
  fs::create_symlink(dir_ / "target", dir_ / "sym.lock");
  fs::create_hard_link(dir_ / "target", dir_ / "hard.lock");
  fs::create_directory(dir_ / "dir.lock");
  const std::pair<const char*, const char*> cases[] = {
      {"sym.lock", "is a symbolic link"},
      {"hard.lock", "has 2 hard links"},
      {"dir.lock", "is not a regular file"},
  };
  for (const auto& [name, why] : cases) {
    const auto path = dir_ / name;
    const std::string expect = "daemon lock must be an owned regular file: " + path.string() + " " + why +
                               "; remove it (with no daemon running) and start again";
    auto taken = zarv_daemon::take_lock(path);
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().kind(), ErrorKind::PermissionDenied) << name;
    EXPECT_EQ(taken.error().display(), expect) << name;
    auto checked = zarv_daemon::check_lock(path);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().display(), expect) << name;
  }
  EXPECT_EQ(fs::hard_link_count(dir_ / "target"), 2u);
  // A missing lock file is made by the start; a held one is the running daemon's.
  EXPECT_TRUE(zarv_daemon::check_lock(dir_ / "new.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "new.lock"));
  auto held = zarv_daemon::take_lock(dir_ / "new.lock");
  ASSERT_TRUE(held);
  EXPECT_TRUE(zarv_daemon::check_lock(dir_ / "new.lock"));
}

TEST_F(Files, ListenReplacesStaleSocketAndRefusesOtherObjects) {
  auto path = dir_ / "run" / "human" / "human.sock";
  auto fd = zarv_daemon::listen(path);
  ASSERT_TRUE(fd) << fd.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  ::close(*fd);

  // The file of a socket nobody listens on any more is replaced.
  auto again = zarv_daemon::listen(path);
  ASSERT_TRUE(again) << again.error().display();
  ::close(*again);

  for (const char* what : {"file", "dir", "link"}) {
    auto p = dir_ / "run" / what;
    if (std::string(what) == "file") std::ofstream(p) << "";
    if (std::string(what) == "dir") fs::create_directory(p);
    if (std::string(what) == "link") fs::create_symlink(path, p);
    auto r = zarv_daemon::listen(p);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().display(), "socket path is not an owned socket") << what;
  }
}

}  // namespace
