#include "zarv/bridge/grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/remote/grants.h"
#include "store/files.h"

namespace zarv::bridge {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;

namespace {

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_keys(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return zarv_base::fail_errno(errno);
  }
  zarv_store::File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, "SSH grants must be a regular file");
  if (static_cast<uint64_t>(st.st_size) > GRANTS_LIMIT) return fail(ErrorKind::InvalidData, "SSH grant file is too large");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > GRANTS_LIMIT) return fail(ErrorKind::InvalidData, "SSH grant file is too large");
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::vector<std::string>> matching_grants(const std::filesystem::path& home, std::string_view name,
                                                 std::string_view role,
                                                 const std::optional<std::vector<std::string>>& ports) {
  auto text = read_keys(zarv_daemon::remote::authorized_keys_file(home));
  if (!text) return fail(std::move(text.error()));
  std::vector<std::string> out;
  if (!*text) return out;
  for (std::string_view line : zarv_daemon::remote::key_file_lines(**text)) {
    for (const auto& g : zarv_daemon::remote::parse_grants(line)) {
      if (g.name == name && g.role == role && g.ports == ports) {
        out.emplace_back(line);
        break;
      }
    }
  }
  return out;
}

}  // namespace zarv::bridge
