#pragma once
// The lines of ~/.ssh/authorized_keys that grant exactly one bridge: the bridge checks at its
// start that it runs under a grant, and every second that the grant still stands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/grants.h"
#include "base/error.h"

namespace zarv::bridge {

// authorized_keys is read whole up to this size (the editor's limit).
inline constexpr uint64_t GRANTS_LIMIT = zarv_daemon::remote::AUTHORIZED_KEYS_LIMIT;

// The lines (byte for byte, without their line ends) whose grant has this name, role text and
// port list (both absent, or the same names in the same order). A missing file has none; the
// file is never read through a link ("SSH grants must be a regular file", "SSH grant file is
// too large").
zarv_base::Result<std::vector<std::string>> matching_grants(const std::filesystem::path& home, std::string_view name,
                                                            std::string_view role,
                                                            const std::optional<std::vector<std::string>>& ports);

}  // namespace zarv::bridge
