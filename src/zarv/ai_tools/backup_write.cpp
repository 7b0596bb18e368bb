#include "zarv/ai_tools/backup_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fmt.h"
#include "store/files.h"
#include "zarv/ai_tools/places.h"

namespace zarv::ai_tools {

namespace {

using zarv_base::Error;
using zarv_base::ErrorKind;

// Follows a chain of symbolic links to the file it names (which need not exist yet).
zarv_base::Result<fs::path> link_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    fs::path to = fs::read_symlink(at, ec);
    if (ec) return zarv_base::fail(Error::from_error_code(ec));
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return zarv_base::fail_errno(ELOOP);
}

// Creates (or truncates) `file` with exactly `mode` when given, else the default mode of new
// files, writes `data` and flushes it to the disk.
zarv_base::Status write_file(const fs::path& file, std::string_view data, std::optional<mode_t> mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zarv_base::fail_errno(errno);
  zarv_store::File f(fd);
  if (mode && ::fchmod(fd, *mode) != 0) return zarv_base::fail_errno(errno);
  if (auto w = zarv_store::write_all(fd, data); !w) return w;
  return zarv_store::full_sync(fd);
}

}  // namespace

zarv_base::Status write_plain(const fs::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zarv_base::fail_errno(errno);
  zarv_store::File f(fd);
  return zarv_store::write_all(fd, data);
}

zarv_base::Status write_with_backup(const fs::path& path, std::string_view old_contents, std::string_view new_contents) {
  auto resolved = link_target(path);
  if (!resolved) return zarv_base::fail(std::move(resolved.error()));
  const fs::path target = *resolved;
  if (target.empty() || target.relative_path().empty())
    return zarv_base::fail(ErrorKind::InvalidInput, "a config file has a parent");
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return zarv_base::fail(Error::from_error_code(ec));
  }
  const std::string name = display(target.filename());

  std::optional<mode_t> mode;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  if (!old_contents.empty())
    if (auto s = write_file(dir / fmt::format("{}.zarv-backup", name), old_contents, mode); !s) return s;

  const fs::path temp = dir / fmt::format(".{}.zarv-new", name);
  ::unlink(temp.c_str());  // a stale one from an interrupted run would keep its own mode
  if (auto s = write_file(temp, new_contents, mode); !s) return s;
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return zarv_base::fail(Error::from_errno(errno).add_context(fmt::format("writing {}", display(path))));
  // The rename lasts only once the directory itself reaches the disk.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zarv::ai_tools
