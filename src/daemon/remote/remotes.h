#pragma once
// The machines this one reaches over ssh: the table in remotes.toml (beside the configuration
// file) and the command line run there.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/paths.h"

namespace zarv_daemon::remote {

struct Remote {
  std::string ssh;                  // the ssh destination
  std::optional<std::string> zarv;  // the program's absolute path there, when known

  // The command line for the login shell there; `args` is already shell text. Without a
  // known path, `zarv` is looked up with the per-user and the usual folders first on PATH.
  std::string command(std::string_view args) const;
  bool operator==(const Remote&) const = default;
};

// Name → machine, in name order.
using Remotes = std::map<std::string, Remote>;

std::filesystem::path remotes_file(const zarv_proto::Paths& paths);

// The table; empty when the file does not exist. Errors: the read's own text, or
// "remotes.toml: {}" with the TOML reader's message.
zarv_base::Result<Remotes> load_remotes(const zarv_proto::Paths& paths);

// Text for a POSIX shell: unchanged when every character is an ASCII letter or digit or one
// of "/._-+@:", else in single quotes ("'\''" for a quote inside). The empty text stays empty.
std::string shell_quote(std::string_view text);

}  // namespace zarv_daemon::remote
