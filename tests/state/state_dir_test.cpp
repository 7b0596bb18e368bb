// State directory and lock checks on a real file system.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "state/state_dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zarv_base::ErrorKind;

// Looks at the entry itself, not at what a link points to. The mask keeps the setuid, setgid and
// sticky bits, so a match with 0700 also shows that those are off.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StateDir : public ::testing::Test {
 protected:
  // On Linux a socket address has room for 108 bytes of path, including the final zero. This
  // member must stay above dir_, which refers into it.
  zarv_test::TempDir tmp_{"zdf", "/tmp"};  // short: socket paths go in it
  const fs::path& dir_ = tmp_.path();
};

TEST_F(StateDir, PrivateDirCreatesParentsPrivateAndTightensExisting) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(zarv_state::private_dir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  // Parents made on the way are as private as the last directory.
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);

  // The mode is set with chmod because the one given at creation depends on the umask of whoever
  // runs the tests.
  auto open_dir = dir_ / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(zarv_state::private_dir(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);
}

TEST_F(StateDir, PrivateDirRefusesLinkAndFile) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // The system's own error for a link where a directory must be (ENOTDIR or ELOOP), with
  // the directory it is about.
  for (const char* what : {"link", "file"}) {
    // The file is made just before its own round. The temporary stream closes at the end of the
    // statement, so the byte is on disk before the call.
    if (std::string(what) == "file") std::ofstream(dir_ / "file") << "x";
    auto r = zarv_state::private_dir(dir_ / what);
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().os_error(), 0) << what;
    EXPECT_EQ(r.error().message(), "preparing the private directory " + (dir_ / what).string()) << what;
  }
}

TEST_F(StateDir, LockIsExclusiveAndTightensWithoutTouchingContent) {
  auto path = dir_ / "daemon.lock";
  std::ofstream(path) << "keep";
  ::chmod(path.c_str(), 0644);
  // The result has to stay alive: the lock lasts as long as its descriptor is open.
  auto first = zarv_state::take_lock(path);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  std::ifstream in(path);
  std::string content;
  in >> content;
  // Taking the lock must not truncate a file that already has content.
  EXPECT_EQ(content, "keep");

  // The second attempt comes from the same process and still fails, so the lock belongs to the
  // open file and not to the process.
  auto second = zarv_state::take_lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::AddrInUse);
  EXPECT_EQ(second.error().display(), "the zarv daemon is already running");

  // Closing is enough to free the lock; the file stays in place and can be taken again.
  first->close();
  EXPECT_TRUE(zarv_state::take_lock(path));
}

// A lock file no daemon may take is refused in one line that names it, why, and what to do,
// before anything is opened: the start and the look before a restart say the same.
TEST_F(StateDir, LockRefusesLinksAndOtherObjects) {
  std::ofstream(dir_ / "target") << "";
  fs::create_symlink(dir_ / "target", dir_ / "sym.lock");
  // A hard link raises the count of both names to 2, which is the number in the message expected
  // below.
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
    auto taken = zarv_state::take_lock(path);
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().kind(), ErrorKind::PermissionDenied) << name;
    EXPECT_EQ(taken.error().display(), expect) << name;
    auto checked = zarv_state::check_lock(path);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().display(), expect) << name;
  }
  // The refusals removed and replaced nothing: both names still lead to the same file.
  EXPECT_EQ(fs::hard_link_count(dir_ / "target"), 2u);
  // A missing lock file is made by the start; a held one is the running daemon's.
  EXPECT_TRUE(zarv_state::check_lock(dir_ / "new.lock"));
  // The check accepts a missing file but must not create it; take_lock does that.
  EXPECT_FALSE(fs::exists(dir_ / "new.lock"));
  auto held = zarv_state::take_lock(dir_ / "new.lock");
  ASSERT_TRUE(held);
  EXPECT_TRUE(zarv_state::check_lock(dir_ / "new.lock"));
}

// What the daemon's start refuses of the directories and sockets it takes, the check before a
// restart refuses too, naming the same thing, and without changing anything.
TEST_F(StateDir, CheckStartRefusesWhatTheStartWould) {
  // Each case spoils a fresh home in one way. The paths are known only at run time, so the error
  // has {ports} and {home} in their place; an empty error means that the check must pass.
  struct Case {
    const char* name;
    std::function<void(const zarv_proto::Paths&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases{
      {"nothing yet", [](const zarv_proto::Paths&) {}, ""},
      {"ports is a file",
       [](const zarv_proto::Paths& p) {
         fs::create_directories(p.home);
         std::ofstream(p.ports) << "";
       },
       "preparing the private directory {ports}: File exists (os error 17)"},
      {"run is a link",
       [](const zarv_proto::Paths& p) {
         fs::create_directories(p.home / "elsewhere");
         fs::create_directory_symlink(p.home / "elsewhere", p.home / "run");
       },
       "preparing the private directory {home}/run: Not a directory (os error 20)"},
      {"a file where the socket goes",
       [](const zarv_proto::Paths& p) {
         fs::create_directories(p.human_socket.parent_path());
         std::ofstream(p.human_socket) << "";
       },
       "socket path is not an owned socket"},
      {"a shared lock",
       [](const zarv_proto::Paths& p) {
         fs::create_directories(p.home);
         std::ofstream(p.lock) << "";
         fs::create_hard_link(p.lock, p.home / "copy");
       },
       "daemon lock must be an owned regular file: {home}/daemon.lock has 2 hard links; remove it (with no daemon "
       "running) and start again"},
  };
  for (const auto& c : cases) {
    const fs::path home = dir_ / "h";
    // Removes what the case before left, so that each one meets just its own obstacle.
    fs::remove_all(home);
    auto paths = zarv_proto::Paths::under(home);
    c.spoil(paths);
    // Counts all entries below the home, with -1 for no home at all. An empty home would count 0,
    // so even creating that directory would be noticed.
    auto before = fs::exists(home) ? std::distance(fs::recursive_directory_iterator(home), {}) : -1;
    auto checked = zarv_state::check_start(paths);
    std::string want = c.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{ports}", paths.ports.native()},
                              {"{home}", home.native()}}) {
      // Replaces the first occurrence, which is enough because no message names the same
      // placeholder twice.
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(checked ? std::string() : checked.error().display(), want) << c.name;
    EXPECT_EQ(fs::exists(home) ? std::distance(fs::recursive_directory_iterator(home), {}) : -1, before) << c.name;
  }
}

TEST_F(StateDir, AnswersOnlyWhileSomethingListens) {
  auto path = dir_ / "s.sock";
  EXPECT_FALSE(zarv_state::answers(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back, so the path always ends with a zero.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Nothing ever accepts here. The system completes a connection to a listening socket by itself,
  // so that is enough for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(zarv_state::answers(path));
  ::close(fd);
  // Closing a socket doesn't remove its file, so the file alone can't tell whether a daemon is
  // running.
  EXPECT_TRUE(fs::exists(path));  // the file of a socket nobody listens on
  EXPECT_FALSE(zarv_state::answers(path));
}

}  // namespace
