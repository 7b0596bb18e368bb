#pragma once
// What the remote-access requests do with the user's ssh key grants and the bridges they run.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/remote.h"

namespace zarv_daemon::remote {

// The grants in .ssh/authorized_keys under `home`; none without a home or a readable file.
std::vector<zarv_proto::remote::GrantInfo> grants_under(const std::optional<std::filesystem::path>& home);

// Removes the name's grant lines; how many went.
zarv_base::Result<size_t> remove_grants_under(const std::filesystem::path& home, std::string_view name);

// Ends this user's running bridges (of one grant name, or all); how many.
size_t end_bridges(std::optional<std::string_view> name);

}  // namespace zarv_daemon::remote
