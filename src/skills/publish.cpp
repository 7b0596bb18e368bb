/*
 * Copies published skills into the agents' skill folders and clears out managed ones that are no
 * longer published. sync builds the whole list with published before it writes, then takes the
 * targets in turn: the console skill first, then sync_dir, which writes the listed skills and
 * afterwards removes what is left over. Inside a target folder the work goes through directory
 * descriptors and names relative to them. The marker file connects one run to the next: put_skill
 * leaves it behind, and managed looks for it before a directory is rewritten or deleted.
 */
#include "skills/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/utf8.h"
#include "skills/console_skill.h"
#include "skills/files.h"
#include "skills/render.h"
#include "store/files.h"

namespace zarv_daemon::skills {

namespace fs = std::filesystem;
using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_store::File;

AgentDirs AgentDirs::from_env(const fs::path& home, const zarv_base::EnvGetter& env) {
  AgentDirs dirs;
  auto claude = env("CLAUDE_CONFIG_DIR");
  dirs.claude = claude ? fs::path(*claude) : home / ".claude";
  auto codex = env("CODEX_HOME");
  dirs.codex = codex ? fs::path(*codex) : home / ".codex";
  return dirs;
}

std::vector<Target> AgentDirs::targets() const {
  std::vector<Target> candidates{{"Claude Code", claude / "skills/zarv/skills"}, {"Codex", codex / "skills"}};
  std::vector<Target> out;
  for (auto& c : candidates) {
    struct stat st;
    fs::path console = c.dir / CONSOLE_SKILL_NAME / "SKILL.md";
    // stat follows links, unlike is_regular_at below, so a SKILL.md that links to a regular file
    // counts as installed.
    if (::stat(console.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Published>> published(const fs::path& root, const config::Config& config) {
  std::vector<Published> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A missing root means that nothing is published. The empty list still reaches sync_dir, which
    // then removes the managed directories.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(Error::from_errno(ec.value()).add_context(root.string()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec.value()).add_context(root.string()));
    // symlink_status looks at the entry itself, so a link to a directory is skipped as not being
    // one.
    auto status = it->symlink_status(ec);
    if (ec) return fail(Error::from_errno(ec.value()).add_context(it->path().string()));
    if (!fs::is_directory(status)) continue;
    std::string port = zarv_base::lossy_utf8(it->path().filename().native());
    if (!config::valid_name(port)) continue;
    // An unreadable skill.json falls back to a default Saved, whose `published` is false, so the
    // port is passed over without an error.
    Saved saved = read_json<Saved>(it->path() / SAVED_FILE).value_or(Saved{});
    if (!saved.published) continue;
    auto text = read_text(it->path() / SKILL_FILE);
    if (!text) continue;
    out.push_back({skill_name(port), redact(config, port, std::move(*text))});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops with ec still
  // set. Without this check a partial list would look complete, and sync_dir would delete the
  // skills it lacks.
  if (ec) return fail(Error::from_errno(ec.value()).add_context(root.string()));
  // Sorting makes the result independent of the directory's order and puts equal names side by
  // side, which the neighbour comparison below needs. Names "a_b" and "a-b", for example, both
  // fold to "board-a-b".
  std::sort(out.begin(), out.end(),
            [](const Published& a, const Published& b) { return std::tie(a.name, a.text) < std::tie(b.name, b.text); });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].name == out[i - 1].name) return fail(ErrorKind::InvalidInput, std::string(COLLIDING));
  return out;
}

namespace {

// Without O_NOFOLLOW the target folder itself may be a link; directories inside it are opened with
// open_child instead.
Result<File> open_dir(const fs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return zarv_base::fail_errno_ctx(errno, dir.string());
  return File(fd);
}

// A directory inside an open one, never through a link.
Result<File> open_child(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return fail(ErrorKind::InvalidInput, std::string(SYMLINK_DIR));
  if (fd < 0) return zarv_base::fail_errno(errno);
  return File(fd);
}

bool is_regular_at(int dir, std::string_view name) {
  struct stat st;
  // A string_view need not end in a zero byte, which fstatat requires, hence the copy.
  std::string n(name);
  return ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A directory of the folder is Zarv's when its marker is a regular file.
bool managed(int folder, const std::string& name) {
  auto d = open_child(folder, name);
  return d && is_regular_at(d->get(), MARKER_FILE);
}

// Writes `text` into dir/name unless the file already holds exactly it.
Status write_if_different(int dir, std::string_view name, std::string_view text) {
  // A failed read, a missing file included, falls through to the write. Equal text leaves the file
  // untouched, modification time included.
  auto old = zarv_store::read_text_at(dir, name, READ_LIMIT);
  if (old && *old == text) return {};
  return zarv_store::atomic_write_at(dir, name, text);
}

Result<std::vector<std::string>> entries(int dir) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and the
  // caller's stays open. The duplicate shares its read position with the original, hence the
  // rewind before reading.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return zarv_base::fail_errno(errno);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    return zarv_base::fail_errno(err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err) return zarv_base::fail_errno(err);
  return names;
}

// Removes parent/name and everything in it, never following a link.
Status remove_tree(int parent, const std::string& name) {
  auto d = open_child(parent, name);
  if (!d) {
    // InvalidInput means that the name is a link or not a directory. unlinkat then removes the
    // entry itself and leaves a link's target alone.
    if (d.error().kind() != ErrorKind::InvalidInput) return fail(d.error());
    if (::unlinkat(parent, name.c_str(), 0) != 0) return zarv_base::fail_errno(errno);
    return {};
  }
  // The names are collected before the first deletion, so the listing isn't disturbed by the
  // removals. An entry that vanishes in the meantime (ENOENT) counts as removed.
  auto names = entries(d->get());
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    struct stat st;
    if (::fstatat(d->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return zarv_base::fail_errno(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = remove_tree(d->get(), n); !s) return s;
    } else if (::unlinkat(d->get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      return zarv_base::fail_errno(errno);
    }
  }
  // AT_REMOVEDIR needs an empty directory, so this must follow the loop, and it fails if something
  // was added since the listing.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return zarv_base::fail_errno(errno);
  return {};
}

Status put_skill(int folder, const Published& skill) {
  struct stat st;
  if (::fstatat(folder, skill.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return zarv_base::fail_errno(errno);
    if (::mkdirat(folder, skill.name.c_str(), 0777) != 0 && errno != EEXIST) return zarv_base::fail_errno(errno);
  } else if (!S_ISDIR(st.st_mode) || !managed(folder, skill.name)) {
    return {};  // a file, a link or somebody else's directory: not ours to touch
  }
  auto dir = open_child(folder, skill.name);
  if (!dir) return fail(dir.error());
  if (auto s = write_if_different(dir->get(), SKILL_FILE, skill.text); !s) return s;
  // Just the marker's presence as a regular file is checked; differing content is left as it is.
  if (!is_regular_at(dir->get(), MARKER_FILE))
    if (auto s = zarv_store::atomic_write_at(dir->get(), MARKER_FILE, MARKER_TEXT); !s) return s;
  return {};
}

// The console skill's directory must already exist, as it does for the folders that targets()
// returns; a missing one is an error, not a reason to create it.
Status put_console(const fs::path& target) {
  auto folder = open_dir(target);
  if (!folder) return fail(folder.error());
  auto dir = open_child(folder->get(), std::string(CONSOLE_SKILL_NAME));
  if (!dir) return fail(dir.error());
  return write_if_different(dir->get(), SKILL_FILE, CONSOLE_SKILL);
}

}  // namespace

Status sync_dir(const fs::path& folder, const std::vector<Published>& skills) {
  auto dir = open_dir(folder);
  // The folder is created only when there is a skill to put in it, then opened again, and the
  // check below covers both attempts.
  if (!dir && !skills.empty() && dir.error().kind() == ErrorKind::NotFound) {
    if (auto s = create_dir(folder); !s) return s;
    dir = open_dir(folder);
  }
  if (!dir) {
    if (skills.empty()) return {};  // nothing to write and nothing to list
    return fail(dir.error());
  }
  std::set<std::string, std::less<>> names;
  for (const Published& skill : skills) {
    // The name is noted even if put_skill then leaves the entry alone, so the clearing loop passes
    // it by.
    names.insert(skill.name);
    if (auto s = put_skill(dir->get(), skill); !s) return s;
  }

  auto listed = entries(dir->get());
  if (!listed) return {};
  for (const std::string& name : *listed) {
    // This prefix must match the one skill_name puts in front of a port. If they differ,
    // directories of unpublished ports are no longer found for removal.
    if (!name.starts_with("board-") || names.contains(name)) continue;
    struct stat st;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return zarv_base::fail_errno(errno);
    }
    if (!S_ISDIR(st.st_mode) || !managed(dir->get(), name)) continue;
    if (auto s = remove_tree(dir->get(), name); !s) return s;
  }
  return {};
}

Status sync(const fs::path& root, const std::vector<Target>& targets, const config::Config& config) {
  auto skills = published(root, config);
  if (!skills) return fail(skills.error());
  for (const Target& t : targets) {
    if (auto s = put_console(t.dir); !s) return s;
    if (auto s = sync_dir(t.dir, *skills); !s) return s;
  }
  return {};
}

}  // namespace zarv_daemon::skills
