/*
 * Splits a skill file's path into its parent directory, which is opened first, and a bare name
 * that is then read, replaced or removed relative to that descriptor. read_json parses on top of
 * read_text and folds every failure into none, while read_text keeps the error for callers that
 * must tell a missing file from a broken one. The history is rewritten whole on an append:
 * append_history adds a line at the end and drops from the front, and read_history walks the same
 * lines backwards.
 */
#include "skills/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "proto/fields.h"
#include "proto/json.h"

namespace zarv_proto::detail {

using zarv_daemon::skills::Learned;
using zarv_daemon::skills::Saved;

ZARV_DESC(Saved, "Saved", "struct Saved",  //
          def("published", &Saved::published), def("description", &Saved::description), def("notes", &Saved::notes),
          def("version", &Saved::version), def("published_ms", &Saved::published_ms), def("digest", &Saved::digest))
ZARV_DESC(Learned, "Learned", "struct Learned",  //
          opt("version", &Learned::version), req("next", &Learned::next), req("facts", &Learned::facts))

}  // namespace zarv_proto::detail

namespace zarv_daemon::skills {

ZARV_RECORD_IMPL(Saved)
ZARV_RECORD_IMPL(Learned)

namespace fs = std::filesystem;
using zarv_base::ErrorKind;
using zarv_base::fail;

namespace {

fs::path parent_of(const fs::path& file) {
  // A bare name such as "skill.json" has an empty parent, and open("") fails, so the working
  // directory is named explicitly.
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

Result<zarv_store::File> open_skill_dir(const fs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // With both O_DIRECTORY and O_NOFOLLOW set, a link may be reported as either errno value, so
  // both map to one error.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return fail(ErrorKind::InvalidInput, std::string(SYMLINK_DIR));
  if (fd < 0) return zarv_base::fail_errno(errno);
  return zarv_store::File(fd);
}

Status write_atomic(const fs::path& file, std::string_view bytes) {
  auto dir = open_skill_dir(parent_of(file));
  if (!dir) return fail(dir.error());
  return zarv_store::atomic_write_at(dir->get(), file.filename().native(), bytes);
}

namespace {

Result<std::string> read_limited(const fs::path& file, uint64_t limit) {
  auto dir = open_skill_dir(parent_of(file));
  if (!dir) return fail(dir.error());
  return zarv_store::read_text_at(dir->get(), file.filename().native(), limit);
}

}  // namespace

Result<std::string> read_text(const fs::path& file) { return read_limited(file, READ_LIMIT); }

template <class R>
std::optional<R> read_json(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto value = zarv_proto::json::parse_value(*text);
  if (!value) return std::nullopt;
  auto record = R::from_json(std::move(*value));
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The template's body is in this file, so a further record type needs its own line here or its
// callers won't link.
template std::optional<Saved> read_json<Saved>(const fs::path&);
template std::optional<Learned> read_json<Learned>(const fs::path&);
template std::optional<Proposal> read_json<Proposal>(const fs::path&);

void remove_file(const fs::path& file) {
  auto dir = open_skill_dir(parent_of(file));
  if (!dir) return;
  ::unlinkat(dir->get(), file.filename().c_str(), 0);
}

Status create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(zarv_base::Error::from_errno(ec.value()));
  return {};
}

// The lines are views into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without "\n" keeps its "\r": "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Status append_history(const fs::path& dir, const Version& v) {
  fs::path file = dir / HISTORY_FILE;
  std::string old;
  // A missing history starts empty. Another read error must stop here, because going on would
  // replace the old lines with the single new one.
  if (auto text = read_limited(file, HISTORY_READ_LIMIT)) {
    old = std::move(*text);
  } else if (text.error().kind() != ErrorKind::NotFound) {
    return fail(text.error());
  }
  std::vector<std::string_view> lines = split_lines(old);
  std::string added = v.to_json();
  lines.push_back(added);
  // With 50 lines on disk the new one makes 51, so skip is 1 and the oldest goes.
  size_t skip = lines.size() > HISTORY_KEEP ? lines.size() - HISTORY_KEEP : 0;
  std::string out;
  for (size_t i = skip; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return write_atomic(file, out);
}

std::vector<Version> read_history(const fs::path& dir) {
  auto text = read_limited(dir / HISTORY_FILE, HISTORY_READ_LIMIT);
  if (!text) return {};
  std::vector<std::string_view> lines = split_lines(*text);
  std::vector<Version> out;
  uint64_t total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto value = zarv_proto::json::parse_value(*it);
    if (!value) continue;
    auto v = Version::from_json(std::move(*value));
    if (!v) continue;
    uint64_t size = v->to_json().size();
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    // The test comes before the push, so the newest decodable entry is returned whatever its size.
    // Two entries of 300 KiB total 600 KiB, so the second ends the walk.
    if (!out.empty() && total > HISTORY_SHOWN) break;
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace zarv_daemon::skills
