/*
 * Turns a path into a listening socket, or refuses it. The directory is prepared first, then
 * whatever already lies at the path is examined and a socket that nobody answers on is unlinked,
 * because bind fails on an existing name. The caller owns the returned descriptor.
 */
#include "daemon/main/files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/state_dir.h"

namespace zarv_daemon {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;

namespace {

std::unexpected<zarv_base::Error> fail_at(int err, const std::filesystem::path& path) {
  return fail(zarv_base::Error::from_errno(err).add_context("listening on " + path.native()));
}

}  // namespace

Result<int> listen(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail(ErrorKind::InvalidInput, "socket path has a parent");
  if (auto st = zarv_state::private_dir(parent); !st) return fail(std::move(st.error()));

  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link is judged as a link and not by its target.
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto ok = zarv_state::check_socket_path(path); !ok) return fail(std::move(ok.error()));
    // The lock keeps a second daemon out only while its file is the one the first holds: a
    // removed daemon.lock must not let a second daemon take the sockets the first serves.
    if (zarv_state::answers(path)) return fail(ErrorKind::AddrInUse, zarv_state::ALREADY_RUNNING);
    if (::unlink(path.c_str()) != 0) return fail_at(errno, path);
  } else if (errno != ENOENT) {
    return fail_at(errno, path);
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Equality is refused too, which leaves room for the terminating zero that the cleared structure
  // supplies.
  if (text.size() >= sizeof(addr.sun_path))
    return fail(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, text.data(), text.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_at(errno, path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1024) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return fail_at(err, path);
  }
  int rc;
  do rc = ::chmod(path.c_str(), 0600);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fail_at(err, path);
  }
  return fd;
}

}  // namespace zarv_daemon
