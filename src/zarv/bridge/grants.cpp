#include "zarv/bridge/grants.h"

#include "access/grants.h"

namespace zarv::bridge {

using zarv_base::fail;
using zarv_base::Result;

Result<std::vector<std::string>> matching_grants(const std::filesystem::path& home, std::string_view name,
                                                 std::string_view role,
                                                 const std::optional<std::vector<std::string>>& ports) {
  // The same reader and the same lines as the editor that revokes grants: a line this check
  // admits is a line a revoke removes.
  auto text = zarv_daemon::remote::read_authorized_keys(zarv_daemon::remote::authorized_keys_file(home));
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
