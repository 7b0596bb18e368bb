#pragma once
// The state directory as a daemon takes it: directories kept 0700 and owned, the
// single-instance lock on daemon.lock, whether a daemon answers on a socket, and the look at
// every file a start would refuse. The daemon takes its directory through here, and whoever
// starts or restarts a daemon asks here first.
#include <filesystem>
#include <utility>

#include "base/error.h"
#include "proto/paths.h"

namespace zarv_state {

// Why a daemon does not start where another serves (an error of kind AddrInUse); the daemon
// that says it ends with success, since one runs.
inline constexpr const char* ALREADY_RUNNING = "the zarv daemon is already running";

// Makes the directory (and its missing parents, 0700) exist, refuses a symbolic link at the
// path itself or a directory of another user ("state directory must belong to this user"),
// and sets it 0700 through an O_NOFOLLOW|O_DIRECTORY descriptor.
zarv_base::Status private_dir(const std::filesystem::path& dir);

// What private_dir would refuse of an existing directory, found without changing anything;
// a missing one is fine (it would be made).
zarv_base::Status check_private_dir(const std::filesystem::path& dir);

// An open lock file holding the exclusive lock; closing it releases the lock.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Refuses a daemon.lock that no daemon may take (a symbolic link, no regular file, another
// user's, more than one hard link) with one line naming the file, why and what to do:
// "daemon lock must be an owned regular file: PATH has 2 hard links; remove it (with no daemon
// running) and start again". A missing one is fine: the start makes it. Changes nothing.
zarv_base::Status check_lock(const std::filesystem::path& path);

// Opens daemon.lock (created 0600, never truncated, no symbolic link), checks it as check_lock
// does, sets it 0600 and takes LOCK_EX|LOCK_NB: "the zarv daemon is already running"
// (AddrInUse) when another process holds it.
zarv_base::Result<LockFile> take_lock(const std::filesystem::path& path);

// Whether something accepts connections on the Unix socket at `path` (the connection is closed
// at once, before a word is said). A daemon that serves answers; a socket file nobody listens
// on any more (a daemon that ended or is shutting down) does not.
bool answers(const std::filesystem::path& path);

// Whether a daemon could start with the files of `paths`, found without starting one or
// changing anything: the configuration file as a start takes it (config::load_runnable), the
// state directory and the directories inside it a start makes private (check_private_dir),
// the socket files (an owned socket or nothing), then the lock file (check_lock); the error
// is the first fault. Whoever starts or restarts a daemon asks first, so that nothing running
// is stopped for a start that cannot succeed.
zarv_base::Status check_start(const zarv_proto::Paths& paths);

// The refusal of a path where a socket is to be bound that holds something else than an
// owned socket: "socket path is not an owned socket".
zarv_base::Status check_socket_path(const std::filesystem::path& path);

}  // namespace zarv_state
