#pragma once
// Where the agents keep their configuration and skills, where their programs are looked
// for, and what every agent is told to run. Each lookup reads the environment through the
// given getter (the process environment by default).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace zarv::ai_tools {

namespace fs = std::filesystem;
using zarv_base::EnvGetter;

// $HOME, or "/" when it is unset.
fs::path home(const EnvGetter& env = zarv_base::process_env_getter());
// $XDG_CONFIG_HOME when it is an absolute path, else home()/.config.
fs::path config_home(const EnvGetter& env = zarv_base::process_env_getter());
// $CLAUDE_CONFIG_DIR when set (even empty), else home()/.claude.
fs::path claude_dir(const EnvGetter& env = zarv_base::process_env_getter());
// $CODEX_HOME when set, else home()/.codex.
fs::path codex_home(const EnvGetter& env = zarv_base::process_env_getter());
// The folder that holds Gemini CLI's ".gemini": $GEMINI_CLI_HOME when set and not empty (Gemini
// CLI ignores an empty one), else home().
fs::path gemini_home(const EnvGetter& env = zarv_base::process_env_getter());
// Zarv's Claude Code plugin: claude_dir()/skills/zarv.
fs::path plugin_dir(const EnvGetter& env = zarv_base::process_env_getter());
// Claude Code's user file, where older versions put a user-scope MCP server.
fs::path claude_json(const EnvGetter& env = zarv_base::process_env_getter());
// The file holding an agent's MCP servers (for Claude Code: the plugin folder). Only for
// the ids of the agent table.
fs::path config_path(std::string_view id, const EnvGetter& env = zarv_base::process_env_getter());

// Where the agents' own programs are looked for: $PATH (an empty entry is the current
// directory), the usual per-user program folders, the system-wide ones, then every Node.js
// version that nvm installed.
std::vector<fs::path> search_path(const EnvGetter& env = zarv_base::process_env_getter());
// The first dir/name on the search path that is a regular file with an execute bit.
std::optional<fs::path> which(std::string_view name, const EnvGetter& env = zarv_base::process_env_getter());

// This program's real path: what every agent is told to run.
zarv_base::Result<fs::path> me();
// The arguments after it: "mcp", "--as", the principal.
std::vector<std::string> args(std::string_view principal);

// Whether the path's status can be read (links followed).
bool present(const fs::path& path);
// Whether it is a regular file (links followed).
bool regular_file(const fs::path& path);

// A path as text, invalid bytes replaced.
std::string display(const fs::path& path);

}  // namespace zarv::ai_tools
