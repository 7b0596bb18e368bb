#pragma once
// File primitives of the recording store and of the small state files: the one way their
// files are opened (no final symbolic link, regular files only), whole-file atomic
// replacement, and bounded whole-file text reading.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarv_store {

using zarv_base::Result;
using zarv_base::Status;

// Owns one file descriptor; closes it when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file of a port directory or another state file. Never follows a final symbolic
// link, refuses anything but a regular file ("log entry is not a regular file"), and for
// writing (append, created 0600 when missing) also refuses a file with more than one link
// or owned by another user ("log writes require an owned file with one hard link").
Result<File> open_regular(const std::filesystem::path& path, bool write);

// Opens a recording file for reading: a regular file, or a symbolic link to a regular file of
// this user (a segment moved to another disk and linked back). Anything else fails as
// open_regular does.
Result<File> open_recording(const std::filesystem::path& path);

// Whether readers pass over the entry at `path`: something that is no regular file, other
// than a symbolic link open_recording follows.
bool is_unreadable_entry(const std::filesystem::path& path);

// Looks at a port directory: a directory, or a symbolic link to a directory of this user (a
// port moved to a bigger disk). A missing one fails with kind NotFound; anything else in its
// place fails with "log directory must not be a symlink" of kind `refused`.
Result<struct stat> port_dir(const std::filesystem::path& dir, zarv_base::ErrorKind refused);

// Whether something that is no regular file (a FIFO, a directory, a symbolic link, a device)
// is at `path`. One named like a segment file is no part of the recording: readers pass it
// over and the writer never writes through it.
bool is_odd_entry(const std::filesystem::path& path);
// Logs, once per path in this process, that such an entry is passed over.
void warn_odd_entry(const std::filesystem::path& path);

// Why this process must not write to the file `st` describes (as lstat gives it), or nothing
// when it may: "is a symbolic link", "is not a regular file", "belongs to another user", or
// "has N hard links" (a write would change the file every other name shows too, such as a
// copy made with `cp -al`), or "is read-only" (its owner took the write permission away;
// root writes anyway).
std::optional<std::string> write_refusal(const struct stat& st);
// The same for the entry at `path`; nothing when there is none.
std::optional<std::string> write_refusal(const std::filesystem::path& path);
// Logs `text` as a warning, once per path in this process.
void warn_once(const std::filesystem::path& path, const std::string& text);

// Writes all bytes, continuing after short writes and retrying EINTR; a write that makes no
// progress fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view data);
// Reads up to `n` bytes at `offset` (fewer only at end of file), retrying EINTR.
Result<size_t> read_at(int fd, char* buf, size_t n, uint64_t offset);
// Forces a file to stable storage, retrying EINTR.
Status full_sync(int fd);
// Size of an open file.
Result<uint64_t> file_size(int fd);

// Replaces the file at `path` whole: a ".zarv-XXXXXX" temporary beside it (0600, or the
// old file's mode), flushed to disk, renamed over the old file, then the directory is
// flushed. The temporary file is removed on every failure.
Status atomic_write(const std::filesystem::path& path, std::string_view data);

// Whether `name` is one of the temporaries atomic_write makes (".zarv-" and six letters or
// digits).
bool is_atomic_temporary(std::string_view name);
// Removes the temporaries left in `dir` by writers that were killed mid-way: regular files of
// that name last modified at least `min_age` before `now` (a younger one may belong to a
// write in progress in another process). Returns how many were removed; a missing directory
// has none.
size_t remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                                std::chrono::seconds min_age);

// Reads a regular text file of at most `limit` bytes that must be valid UTF-8. A missing
// file fails with the system's not-found error (kind NotFound), which callers test.
Result<std::string> read_text(const std::filesystem::path& path, uint64_t limit);

// The same two inside an open directory, by a plain file name: nothing above the directory
// descriptor is looked up again, so a link swapped in for the directory after it was opened
// cannot redirect the read or the write.
Status atomic_write_at(int dirfd, std::string_view name, std::string_view data);
Result<std::string> read_text_at(int dirfd, std::string_view name, uint64_t limit);

}  // namespace zarv_store
