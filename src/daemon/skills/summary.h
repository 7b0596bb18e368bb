#pragma once
// Which ports have skills, and the summary and full record of one port's skill as the person's
// requests show them. Blocking (they read skill files, agents' folders and the journal).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "daemon/skills/skills.h"
#include "proto/skills.h"
#include "skills/facts.h"
#include "skills/publish.h"

namespace zarv_daemon::skills {

// The configured ports in name order, then every other port directory of the skills root whose
// skill is published (in listing order).
std::vector<std::string> ports(const Skills& skills, const config::Config& config);
// Nothing for a known port, else "invalid port name" or "no port named {}".
std::optional<std::string> known(const Skills& skills, const config::Config& config, std::string_view port);

// Wall-clock milliseconds since the UNIX epoch (0 before it).
uint64_t now_ms();

zarv_proto::skills::SkillInfo info(const Skills& skills, const config::Config& config, std::string_view port,
                                   const learn::Facts& facts, const std::vector<Target>& targets);
zarv_proto::skills::SkillDetail detail(const Skills& skills, const config::Config& config, std::string_view port,
                                       const learn::Facts& facts);

// The port's line rate for learning: its baud (or the default baud) / 10.
uint32_t learn_rate(const config::Config& config, std::string_view port);

}  // namespace zarv_daemon::skills
