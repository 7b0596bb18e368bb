/*
 * Wraps the system's file calls for the store: opening files with checks on their type and owner,
 * reading and writing in full, syncing, and replacing a file in one step. Checks that guard an
 * open are made on the open descriptor, so the file examined is the file used, while the
 * path-based checks only describe what lies there at that moment. Replacement writes a temporary
 * file beside the target, syncs it, renames it over the target and then syncs the directory, and
 * that order is what makes it survive a crash. Calls interrupted by a signal are generally
 * repeated.
 */
#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/fmt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "store/file_context.h"

namespace zarv_store {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;

void File::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<File> open_regular(const std::filesystem::path& path, bool write) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no peer. O_NOFOLLOW makes a link at
  // the last component fail with ELOOP, which open_recording relies on to recognise one.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  flags |= write ? (O_WRONLY | O_APPEND | O_CREAT) : O_RDONLY;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  // For writing, a directory, a FIFO nobody reads and a socket fail before they can be looked
  // at; they are no regular files either.
  if (fd < 0 && (errno == EISDIR || errno == ENXIO))
    return fail(ErrorKind::InvalidData, "log entry is not a regular file");
  if (fd < 0) return zarv_base::fail_errno(errno);
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, "log entry is not a regular file");
  // Appending to a file with a second hard link would also change it under its other name. Reading
  // needs neither condition, so another user's file passes when `write` is false.
  if (write && (st.st_nlink != 1 || st.st_uid != ::geteuid()))
    return fail(ErrorKind::PermissionDenied, "log writes require an owned file with one hard link");
  return file;
}

namespace {

// A symbolic link the readers follow: to a regular file of this user.
bool followed_link(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

Result<File> open_recording(const std::filesystem::path& path) {
  auto file = open_regular(path, false);
  // Only ELOOP leads to the second open; any other failure, such as a missing file, is returned as
  // it is. A link that really loops fails with ELOOP again below.
  if (file || file.error().os_error() != ELOOP) return file;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File followed(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  // The link is judged by what it opened, so retargeting it after the open changes nothing.
  // Ownership is demanded on this route only, not for a plain file.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return fail(ErrorKind::InvalidData, "log entry is not a regular file");
  return followed;
}

// Tells whether open_recording would refuse the entry for what it is. A missing path gives false;
// a directory, a FIFO, a dangling link or a link to another user's file gives true.
bool is_unreadable_entry(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  return !(S_ISLNK(st.st_mode) && followed_link(path));
}

// For a link the result describes the directory it leads to, not the link itself. `refused` sets
// the error kind for anything that is no acceptable directory, while a failed lstat keeps the
// system's error.
Result<struct stat> port_dir(const std::filesystem::path& dir, ErrorKind refused) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return zarv_base::fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return st;
  // A link in the private state directory was put there by its owner: followed to a directory
  // of the same user, and to nothing else.
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &target) == 0 && S_ISDIR(target.st_mode) &&
      target.st_uid == ::geteuid())
    return target;
  return fail(refused, "log directory must not be a symlink");
}

// Stricter than is_unreadable_entry: every symbolic link counts as odd, even one the readers would
// follow.
bool is_odd_entry(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

void warn_once(const std::filesystem::path& path, const std::string& text) {
  // Every listing or reopening meets the entry again: once is enough to say so.
  static std::mutex lock;
  // Keyed by path alone, so a later warning with another text for the same path stays silent until
  // the process ends.
  static std::set<std::string> told;
  {
    // The lock covers just the set and is released before the logging, so a slow log sink does not
    // hold up other threads.
    std::lock_guard g(lock);
    if (!told.insert(path.native()).second) return;
  }
  spdlog::warn("{}", text);
}

void warn_odd_entry(const std::filesystem::path& path) {
  warn_once(path, "skipping " + path.native() + ": named like a recording file, but not a regular file");
}

std::optional<std::string> write_refusal(const struct stat& st) {
  // This can match only when the data comes from lstat; data from fstat on an opened file, or from
  // stat, never describes a link.
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if (st.st_nlink != 1) return fmt::format("has {} hard links", st.st_nlink);
  // Root may write whatever the permission bits say, so a missing owner write bit counts only for
  // other users.
  if (::geteuid() != 0 && (st.st_mode & S_IWUSR) == 0) return "is read-only";
  return std::nullopt;
}

std::optional<std::string> write_refusal(const std::filesystem::path& path) {
  struct stat st;
  // A failed look counts as no refusal, whether the file is missing or the lookup itself failed.
  // The caller's own open then meets the error.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return write_refusal(st);
}

std::string port_file_context(std::string_view doing, const std::filesystem::path& dir,
                              const std::filesystem::path& file) {
  std::string out(doing);
  std::filesystem::path name = dir.filename();
  // A trailing slash leaves an empty last component: "/ports/board/" has no filename, but its
  // parent_path is "/ports/board", which gives "board".
  if (name.empty()) name = dir.parent_path().filename();
  out += " of port ";
  out += name.native();
  out += " at ";
  out += file.native();
  return out;
}

// One write may take only part of the data, so the view shrinks by what was accepted until it is
// empty. On failure the part already written stays in the file.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    // Without this check a write that makes no progress would repeat forever.
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A count below n means the end of the file was reached, not an error, so callers must trim their
// buffer to it. pread leaves the descriptor's own position alone.
Result<size_t> read_at(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return zarv_base::fail_errno(errno);
  }
  return {};
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

namespace {

std::string at_path(const Error& e, const std::string& path) {
  return e.display() + " at path " + zarv_base::debug_quote(path);
}

// Splits a path into the directory that holds its last component ("." for a bare name) and
// reports false when there is no last component (empty, or only slashes).
bool parent_of(const std::string& path, std::string& dir) {
  // Trailing and doubled slashes are skipped: "/a/b//" ends at 4, its last slash before that is at
  // 2, and `dir` becomes "/a". For "/x" nothing is left before the slash, so `dir` is "/".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return false;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    size_t d = slash;
    while (d > 0 && path[d - 1] == '/') --d;
    dir = d == 0 ? "/" : path.substr(0, d);
  }
  return true;
}

constexpr int TEMP_NAME_TRIES = 128;

std::string random_suffix() {
  static constexpr char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char buf[16];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    // A failed or interrupted call is simply repeated; the function returns only with six
    // characters.
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && out.size() < 6; ++i) {
      // 248 = 4 * 62: reject the tail so every character is equally likely.
      if (buf[i] < 248) out.push_back(ALNUM[buf[i] % 62]);
    }
  }
  return out;
}

}  // namespace

// Must accept exactly the names that atomic_write and atomic_write_at build: the prefix and six
// characters of random_suffix, 12 in all. Changing one side alone would leave stale files behind
// or put others at risk of removal.
bool is_atomic_temporary(std::string_view name) {
  constexpr std::string_view PREFIX = ".zarv-";
  if (name.size() != PREFIX.size() + 6 || !name.starts_with(PREFIX)) return false;
  for (char c : name.substr(PREFIX.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

size_t remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                                std::chrono::seconds min_age) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!is_atomic_temporary(e->d_name)) continue;
    struct stat st;
    // Looked up relative to the open directory and without following links, so a link or directory
    // with a matching name is left alone.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The age limit spares the temporary file of a write still under way. A modification time in
    // the future gives a negative age, which also keeps the file when `min_age` is not negative.
    if (now - modified < min_age) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// Readers of `path` see either the old content or the new, never a mixture, because the data goes
// to a new file that takes over the name by rename. Hard links to the old file therefore keep the
// old content.
Status atomic_write(const std::filesystem::path& path, std::string_view data) {
  std::string dir;
  if (!parent_of(path.native(), dir))
    return fail(ErrorKind::InvalidInput, "file needs a parent directory");

  struct stat st;
  bool existed = false;
  mode_t old_mode = 0;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return fail(ErrorKind::InvalidInput, "destination must be a regular file");
    existed = true;
    // The permission bits, set-id and sticky bits included, are remembered because the replacement
    // is a new file and would otherwise end up with 0600 at most.
    old_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return zarv_base::fail_errno(errno);
  }

  std::string tmp;
  File file;
  for (int i = 0;; ++i) {
    if (i == TEMP_NAME_TRIES) return fail(ErrorKind::AlreadyExists, "too many temporary files exist");
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems.
    tmp = (dir == "/" ? std::string("/") : dir + "/") + ".zarv-" + random_suffix();
    // O_EXCL makes a name already in use fail with EEXIST instead of opening that file. The loop
    // then draws another suffix; an interrupted open also uses up one of the 128 tries.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    Error e = Error::from_errno(errno);
    return fail(e.kind(), at_path(e, tmp));
  }

  // From here on every failure removes the temporary file.
  auto cleanup = [&](Error e) -> Status {
    file.reset();
    ::unlink(tmp.c_str());
    return zarv_base::fail(std::move(e));
  };

  if (existed) {
    // fchmod is not subject to the umask, so the old mode is restored exactly, and this happens
    // before any data is in the file.
    while (::fchmod(file.get(), old_mode) != 0) {
      if (errno != EINTR) return cleanup(Error::from_errno(errno));
    }
  }
  if (auto w = write_all(file.get(), data); !w) {
    if (w.error().kind() == ErrorKind::WriteZero) return cleanup(w.error());
    return cleanup(Error(w.error().kind(), at_path(w.error(), tmp)));
  }
  // The data must be on disk before the rename. In the other order a crash could leave the final
  // name pointing at an empty or partial file.
  if (auto s = full_sync(file.get()); !s) return cleanup(s.error());
  file.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(Error::from_errno(errno));

  // The rename is durable only once the directory entry itself reaches the disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content already stands under `path` here, so an error from this point on does not mean
  // that the old file is still in place.
  if (dfd < 0) return zarv_base::fail_errno(errno);
  File dfile(dfd);
  if (auto s = full_sync(dfd); !s) {
    // Some file systems cannot sync a directory; the data itself is already on disk.
    if (s.error().os_error() != EINVAL && s.error().os_error() != EOPNOTSUPP) return s;
  }
  return {};
}

namespace {

Result<std::string> read_limited(const File& file, uint64_t limit) {
  // Reading one byte past the limit tells a full file from an oversized one: with limit 10, a
  // 10-byte file ends at 10 and passes, while a longer one yields 11 and is refused. UINT64_MAX is
  // kept as it is, since adding one would wrap to 0 and read nothing.
  uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.size()));
    ssize_t n = ::read(file.get(), buf, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The size is checked first: a cut at limit + 1 may split a character, and the real
  // reason for the refusal is the size.
  if (out.size() > limit) return fail(ErrorKind::InvalidData, "file exceeds the size limit");
  if (!zarv_base::is_valid_utf8(out))
    return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return out;
}

}  // namespace

Result<std::string> read_text(const std::filesystem::path& path, uint64_t limit) {
  auto file = open_regular(path, false);
  if (!file) return zarv_base::fail(file.error());
  return read_limited(*file, limit);
}

Result<std::string> read_text_at(int dirfd, std::string_view name, uint64_t limit) {
  // The view need not end in a null byte, which openat requires.
  std::string n(name);
  int fd;
  do {
    fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENXIO) return fail(ErrorKind::InvalidData, "log entry is not a regular file");
  if (fd < 0) return zarv_base::fail_errno(errno);
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, "log entry is not a regular file");
  return read_limited(file, limit);
}

// Follows the steps of atomic_write relative to an open directory, so renaming or moving that
// directory meanwhile does not redirect the write. `dirfd` stays open and belongs to the caller.
Status atomic_write_at(int dirfd, std::string_view name, std::string_view data) {
  std::string target(name);
  // A slash could lead out of the directory, and the temporary file and the final sync both assume
  // that the target lies directly in it.
  if (target.empty() || target.find('/') != std::string::npos)
    return fail(ErrorKind::InvalidInput, "file needs a parent directory");

  struct stat st;
  bool existed = false;
  mode_t old_mode = 0;
  if (::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return fail(ErrorKind::InvalidInput, "destination must be a regular file");
    existed = true;
    old_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return zarv_base::fail_errno(errno);
  }

  std::string tmp;
  File file;
  for (int i = 0;; ++i) {
    if (i == TEMP_NAME_TRIES) return fail(ErrorKind::AlreadyExists, "too many temporary files exist");
    tmp = ".zarv-" + random_suffix();
    int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    return zarv_base::fail_errno(errno);
  }

  auto cleanup = [&](Error e) -> Status {
    file.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return zarv_base::fail(std::move(e));
  };
  if (existed) {
    while (::fchmod(file.get(), old_mode) != 0) {
      if (errno != EINTR) return cleanup(Error::from_errno(errno));
    }
  }
  if (auto w = write_all(file.get(), data); !w) return cleanup(w.error());
  if (auto s = full_sync(file.get()); !s) return cleanup(s.error());
  file.reset();
  if (::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0) return cleanup(Error::from_errno(errno));
  if (auto s = full_sync(dirfd); !s) {
    // EBADF is tolerated here besides the two errors atomic_write accepts: a descriptor opened
    // with O_PATH serves openat and renameat, but fsync refuses it. The rename has already
    // happened by then.
    if (s.error().os_error() != EINVAL && s.error().os_error() != EOPNOTSUPP && s.error().os_error() != EBADF)
      return s;
  }
  return {};
}

}  // namespace zarv_store
