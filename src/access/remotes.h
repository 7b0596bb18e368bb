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

// The whole file's text: one [remotes.NAME] table per machine in name order, `zarv` only
// when known; "[remotes]\n" for an empty table.
std::string render_remotes(const Remotes& table);

// Rewrites remotes.toml whole (atomically), creating its directory when missing.
zarv_base::Status save_remotes(const zarv_proto::Paths& paths, const Remotes& table);

// The per-user folder where a one-user installation puts the program, as the remote shell
// writes it.
inline constexpr std::string_view USER_BIN = "$HOME/.local/bin";

// The line the other machine's shell runs to say where the program is: what `command -v zarv`
// finds, else the first executable of the usual places; nothing when there is none.
std::string probe_command();

// The program's path in a probe's standard output: its last line, trimmed, when it begins
// with "/".
std::optional<std::string> probe_path(std::string_view output);

// Text for a POSIX shell: unchanged when every character is an ASCII letter or digit or one
// of "/._-+@:", else in single quotes ("'\''" for a quote inside). The empty text stays empty.
std::string shell_quote(std::string_view text);

}  // namespace zarv_daemon::remote
