#pragma once
// The systemd user manager: where the user unit lives and how `systemctl --user` is run. The
// daemon commands and the auto-start go through here when the unit is installed; tests put a
// fake `systemctl` first on PATH.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"
#include "proto/paths.h"
#include "rt/process.h"

namespace zarv::service {

inline constexpr const char* UNIT_NAME = "zarv.service";

// $XDG_CONFIG_HOME/systemd/user/zarv.service (default ~/.config/systemd/user/zarv.service).
std::filesystem::path unit_file(const zarv_base::EnvGetter& env = zarv_base::process_env_getter());

// The unit exists and the state directory is the default one (never while ZARV_HOME is set).
bool unit_installed(const zarv_proto::Paths& paths, const zarv_base::EnvGetter& env = zarv_base::process_env_getter());

// `systemctl --user ARGS`, captured (standard input from /dev/null). An error only when it
// cannot be started.
boost::asio::awaitable<zarv_base::Result<zarv_rt::ProcessOutput>> systemctl(std::vector<std::string> args);

// The first line of a program's error output, trimmed ("exit status N" when it said nothing).
std::string first_line(const zarv_rt::ProcessOutput& out);

}  // namespace zarv::service
