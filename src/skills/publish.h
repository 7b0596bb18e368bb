#pragma once
// Published skills in AI coding agents' skill folders. Each published port becomes a directory
// named by its skill name, holding its SKILL.md and the marker ".zarv-skill" that says Zarv
// keeps it; the built-in zarv-console skill is kept current beside them. Only directories that
// carry the marker are ever written or removed, and nothing is written through a link: every
// write happens inside a directory opened without following links.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "config/config.h"

namespace zarv_daemon::skills {

// The marker's content (the arrow is U+2192).
inline constexpr std::string_view MARKER_FILE = ".zarv-skill";
inline constexpr std::string_view MARKER_TEXT = "Zarv keeps this skill; edit it in Zarv \u2192 Skills.\n";
inline constexpr std::string_view COLLIDING = "published ports have colliding skill names";

// One folder to publish into.
struct Target {
  std::string name;  // "Claude Code" or "Codex"
  std::filesystem::path dir;
  bool operator==(const Target&) const = default;
};

// The two agents' configuration folders.
struct AgentDirs {
  std::filesystem::path claude;  // CLAUDE_CONFIG_DIR when set, else HOME/.claude
  std::filesystem::path codex;   // CODEX_HOME when set, else HOME/.codex

  static AgentDirs from_env(const std::filesystem::path& home,
                            const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
  // The skill folders of the agents that have the console skill installed (its
  // zarv-console/SKILL.md is a regular file): Claude Code's plugin skills, then Codex's skills.
  std::vector<Target> targets() const;
  bool operator==(const AgentDirs&) const = default;
};

// One published skill: its skill name and its SKILL.md text.
struct Published {
  std::string name;
  std::string text;
  bool operator==(const Published&) const = default;
};

// The published skills under a skills root (one directory per port), each text passed through
// the port's current redaction rules of `config`, sorted by name. Two ports folding to one
// skill name fail with COLLIDING.
zarv_base::Result<std::vector<Published>> published(const std::filesystem::path& root, const config::Config& config);

// The whole publication: every target's console skill made equal to the built-in text, then
// its published skills brought in line (sync_dir). Stops at the first failure; fails with
// COLLIDING before writing anything when two published ports share a skill name.
zarv_base::Status sync(const std::filesystem::path& root, const std::vector<Target>& targets,
                       const config::Config& config);

// Makes the managed "board-" directories of one folder hold exactly `skills`: writes each
// skill's SKILL.md and marker where they differ, skips names taken by unmanaged directories,
// files or links, and removes managed directories that are not in the list (an empty list
// removes them all).
zarv_base::Status sync_dir(const std::filesystem::path& folder, const std::vector<Published>& skills);

}  // namespace zarv_daemon::skills
