#pragma once
// The switch that turns all remote access off: the marker file `remote-disabled` in the state
// directory. Remote access is off exactly while the file exists; its content is never read.
#include <filesystem>
#include <string_view>

#include "base/env.h"
#include "proto/paths.h"

namespace zarv_daemon::remote {

// What the daemon writes into the marker.
inline constexpr std::string_view DAEMON_MARKER_TEXT = "remote access switched off\n";

std::filesystem::path marker_path(const zarv_proto::Paths& paths);

// Whether the marker exists (links followed; a path that cannot be looked up counts as absent).
bool switched_off(const zarv_proto::Paths& paths);

// Whether the state directory is the default one under HOME (bridges of this user's grants
// then belong to this daemon); false when ZARV_HOME is set or HOME is not.
bool installed(const zarv_proto::Paths& paths, const zarv_base::EnvGetter& env = zarv_base::process_env_getter());

}  // namespace zarv_daemon::remote
