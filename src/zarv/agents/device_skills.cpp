#include "zarv/agents/device_skills.h"

#include "zarv/agents/places.h"

namespace zarv::agents {

// The daemon's skills service does not publish device skills yet: no port has a published
// skill to put in place, and no folder carries its mark, so there is nothing to add or
// remove. These calls become the service's own once it does.

AgentFolders agent_folders(const fs::path& /*home*/) { return {claude_dir(), codex_home()}; }

zarv_base::Status publish_skills(const fs::path& /*root*/, const std::vector<SkillTarget>& /*targets*/) { return {}; }

zarv_base::Status clear_device_skills(const fs::path& /*dir*/) { return {}; }

}  // namespace zarv::agents
