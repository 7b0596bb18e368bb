/*
 * Prepares what an ssh call needs: a checked destination, a private place for the shared
 * connection's socket, and quoted words. lookup turns a name into a Remote and passes its
 * destination through validate_ssh_destination, whichever way it was found. control_path creates
 * or checks its directory on each call, so it can be called repeatedly.
 */
#include "zarv/client/remote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"

namespace zarv::client {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

Status validate_ssh_destination(std::string_view d) {
  // A leading dash would let ssh read the destination as an option.
  bool ok = !d.empty() && d.front() != '-';
  for (char c : d) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("._-@:%[]").find(c) != std::string_view::npos;
    if (!allowed) ok = false;
  }
  if (!ok) return fail(ErrorKind::InvalidInput, "SSH destination must be a host alias, hostname, IP address, or user@host");
  return {};
}

Result<zarv_daemon::remote::Remote> lookup(const zarv_proto::Paths& paths, const std::string& name) {
  auto table = zarv_daemon::remote::load_remotes(paths);
  if (!table) return fail(std::move(table.error()));
  zarv_daemon::remote::Remote r{name, std::nullopt};
  // A table entry replaces the fallback, whose destination is the name itself.
  if (auto it = table->find(name); it != table->end()) r = it->second;
  if (auto st = validate_ssh_destination(r.ssh); !st) return fail(std::move(st.error()));
  return r;
}

Result<std::string> control_path() {
  std::string dir = fmt::format("/tmp/zarv-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return zarv_base::fail_errno_ctx(errno, "creating " + dir);
    struct stat st{};
    // lstat looks at a link itself instead of following it, so the directory test below refuses
    // links.
    if (::lstat(dir.c_str(), &st) != 0) return zarv_base::fail_errno_ctx(errno, "examining " + dir);
    // Another user's directory (or a link) there would let them see or hijack the sockets.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return fail(ErrorKind::PermissionDenied, fmt::format("{} is not a directory owned by you", dir));
    // Mode 0755 leaves 055 here and is tightened; 0700 leaves 0 and is kept.
    if (st.st_mode & 077) {
      int r;
      do {
        r = ::chmod(dir.c_str(), 0700);
      } while (r != 0 && errno == EINTR);
      if (r != 0) return zarv_base::fail_errno_ctx(errno, "securing " + dir);
    }
  }
  // ssh itself expands %C, to a hash that differs between connections.
  return dir + "/%C";
}

std::string quote_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // Even an empty word adds two quotes, so out is empty just before the first word: "" and "a"
    // give '' 'a'.
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : w) {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace zarv::client
