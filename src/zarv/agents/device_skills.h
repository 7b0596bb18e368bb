#pragma once
// The devices' published skills in the agents' skill folders, as the command line keeps them
// in step after connecting or disconnecting an agent. The publishing itself belongs to the
// daemon's skills service; this is the one place the agents command reaches it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarv::agents {

// One agent skill folder to publish into.
struct SkillTarget {
  std::string name;  // "Claude Code" or "Codex"
  std::filesystem::path dir;
};

// Claude Code's and Codex's own folders, as the skills service finds them from the home
// folder and the environment.
struct AgentFolders {
  std::filesystem::path claude;
  std::filesystem::path codex;
};
AgentFolders agent_folders(const std::filesystem::path& home);

// Publishes every port's published skill from the skills root into the targets.
zarv_base::Status publish_skills(const std::filesystem::path& root, const std::vector<SkillTarget>& targets);

// Removes every skill folder that Zarv manages in `dir` (those it marked), leaving the rest.
zarv_base::Status clear_device_skills(const std::filesystem::path& dir);

}  // namespace zarv::agents
