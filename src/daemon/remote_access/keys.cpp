/*
 * Thin calls into the access code that lists and removes ssh key grants and ends bridges; it keeps
 * no state.
 */
#include "daemon/remote_access/keys.h"

#include "access/bridges.h"
#include "access/grants.h"

namespace zarv_daemon::remote {

std::vector<zarv_proto::remote::GrantInfo> grants_under(const std::optional<std::filesystem::path>& home) {
  if (!home) return {};
  auto text = read_authorized_keys(authorized_keys_file(*home));
  // A failed read and a successful one without text both give an empty list.
  if (!text || !*text) return {};
  return parse_grants(**text);
}

zarv_base::Result<size_t> remove_grants_under(const std::filesystem::path& home, std::string_view name) {
  return remove_grants(home, name);
}

size_t end_bridges(std::optional<std::string_view> name) { return kill_bridges(name); }

}  // namespace zarv_daemon::remote
