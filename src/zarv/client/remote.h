#pragma once
// The other machine of `--host`: resolving its name and the shared ssh connection's path.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "access/remotes.h"
#include "base/error.h"
#include "proto/paths.h"

namespace zarv::client {

// Not empty, not starting with "-", only ASCII letters, digits and "._-@:%[]": else
// "SSH destination must be a host alias, hostname, IP address, or user@host".
zarv_base::Status validate_ssh_destination(std::string_view destination);

// A machine named in remotes.toml, or the name itself as the ssh destination; the
// destination is checked either way.
zarv_base::Result<zarv_daemon::remote::Remote> lookup(const zarv_proto::Paths& paths, const std::string& name);

// ssh's ControlPath: "%C" in the private directory /tmp/zarv-UID (created when missing; one
// that is not the user's own directory is refused).
zarv_base::Result<std::string> control_path();

// Each word in single quotes (a quote inside as '\''), joined by spaces.
std::string quote_words(const std::vector<std::string>& words);

}  // namespace zarv::client
