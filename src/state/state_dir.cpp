#include "state/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/port_settings.h"
#include "store/files.h"

namespace zarv_state {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::fail_errno;
using zarv_base::Result;
using zarv_base::Status;

namespace {

// mkdir -p where every directory made here is 0700; an existing directory (or a link to one)
// is fine, anything else at the path is the system's error.
Status make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return fail_errno(err);
    struct stat st{};
    if (::stat(prefix.c_str(), &st) != 0) return fail_errno(errno);
    if (!S_ISDIR(st.st_mode)) return fail_errno(prefix == dir ? EEXIST : ENOTDIR);
  }
  return {};
}

// A system error with what was being done to which path: the bare text ("Too many levels of
// symbolic links") names nothing.
std::unexpected<zarv_base::Error> fail_at(int err, const char* doing, const std::filesystem::path& path) {
  return fail(zarv_base::Error::from_errno(err).add_context(std::string(doing) + " " + path.native()));
}

int fchmod_retry(int fd, mode_t mode) {
  int rc;
  do rc = ::fchmod(fd, mode);
  while (rc != 0 && errno == EINTR);
  return rc;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The existing directory at `dir`, opened without following a link and owned by this user:
// its descriptor, or the refusal private_dir gives.
Result<int> open_owned_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_at(errno, "preparing the private directory", dir);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail_at(err, "preparing the private directory", dir);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(ErrorKind::PermissionDenied, "state directory must belong to this user");
  }
  return fd;
}

}  // namespace

Status private_dir(const std::filesystem::path& dir) {
  if (auto st = make_dirs(dir); !st)
    return fail(std::move(st.error()).add_context("preparing the private directory " + dir.native()));
  auto fd = open_owned_dir(dir);
  if (!fd) return fail(std::move(fd.error()));
  Fd held{*fd};
  if (fchmod_retry(held.fd, 0700) != 0) return fail_at(errno, "preparing the private directory", dir);
  return {};
}

Status check_private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_at(errno, "preparing the private directory", dir);
  }
  // What make_dirs refuses: something else than a directory (or a link to one) at the path.
  struct stat target{};
  if (::stat(dir.c_str(), &target) != 0) return fail_at(errno, "preparing the private directory", dir);
  if (!S_ISDIR(target.st_mode)) return fail_at(EEXIST, "preparing the private directory", dir);
  auto fd = open_owned_dir(dir);
  if (!fd) return fail(std::move(fd.error()));
  ::close(*fd);
  return {};
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// A lock file no daemon may take stays so until a person acts: the error names the file, why,
// and what to do. Removing it is safe only with no daemon running, which may hold it.
std::unexpected<zarv_base::Error> unusable_lock(const std::filesystem::path& path, const std::string& why) {
  return fail(ErrorKind::PermissionDenied, "daemon lock must be an owned regular file: " + path.native() + " " + why +
                                               "; remove it (with no daemon running) and start again");
}

}  // namespace

Status check_lock(const std::filesystem::path& path) {
  if (auto why = zarv_store::write_refusal(path)) return unusable_lock(path, *why);
  return {};
}

Result<LockFile> take_lock(const std::filesystem::path& path) {
  if (auto st = check_lock(path); !st) return fail(std::move(st.error()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_at(errno, "taking the daemon lock", path);
  LockFile file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_at(errno, "taking the daemon lock", path);
  // Looked at again through the open file: the path may have been swapped meanwhile.
  if (auto why = zarv_store::write_refusal(st)) return unusable_lock(path, *why);
  if (::fchmod(fd, 0600) != 0) return fail_at(errno, "taking the daemon lock", path);
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return fail(ErrorKind::AddrInUse, ALREADY_RUNNING);
    return fail_at(err, "taking the daemon lock", path);
  }
  return file;
}

bool answers(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return false;
  int rc;
  do rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

Status check_socket_path(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      return fail(ErrorKind::PermissionDenied, "socket path is not an owned socket");
    return {};
  }
  if (errno != ENOENT) return fail_at(errno, "listening on", path);
  return {};
}

Status check_start(const zarv_proto::Paths& paths) {
  if (auto loaded = zarv_daemon::config::load_runnable(paths.config.string()); !loaded) return fail(std::move(loaded.error()));
  // The directories the start makes private, outermost first: the first refusal is the one
  // the start would meet.
  const std::filesystem::path run = zarv_proto::join_path(paths.home, "run");
  for (const auto& dir : {paths.home, paths.ports, run, paths.human_socket.parent_path(),
                          paths.agent_socket.parent_path()}) {
    if (auto st = check_private_dir(dir); !st) return st;
  }
  for (const auto& socket : {paths.human_socket, paths.agent_socket}) {
    if (auto st = check_socket_path(socket); !st) return st;
  }
  return check_lock(paths.lock);
}

}  // namespace zarv_state
