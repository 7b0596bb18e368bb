// The daemon's sockets on a real file system.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// A daemon whose lock file was removed still serves its sockets: a second daemon, which could
// take a fresh lock, must leave them to it.
TEST_F(Files, ListenLeavesTheSocketOfALiveDaemon) {
  auto path = dir_ / "run" / "human" / "human.sock";
  auto live = zarv_daemon::listen(path);
  ASSERT_TRUE(live) << live.error().display();
  auto second = zarv_daemon::listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::AddrInUse);
  EXPECT_EQ(second.error().display(), "the zarv daemon is already running");
  // Still the first one's: a client reaches it.
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(c);
  ::close(*live);
}

}  // namespace
