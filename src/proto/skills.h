#pragma once
// Per-port skill records: the summary (SkillInfo), the full skill (SkillDetail), one saved
// version (SkillVersion, also the line format of a skill's history file) and proposed notes
// (SkillProposal, also the stored proposal). Times are milliseconds since the UNIX epoch.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/record.h"

namespace zarv_proto::skills {

struct SkillInfo {
  std::string port;
  std::string name;
  std::string title;
  bool published = false;
  uint32_t version = 0;
  std::optional<uint64_t> published_ms;
  bool outdated = false;
  bool learned = false;
  std::optional<std::string> proposal;  // the agent whose proposed notes wait for review
  std::vector<std::string> agents;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(SkillInfo)
};

struct SkillVersion {
  uint32_t version = 0;
  uint64_t time_ms = 0;
  std::string by;
  std::optional<std::string> description;
  std::string notes;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(SkillVersion)
};

struct SkillProposal {
  std::string by;
  uint64_t time_ms = 0;
  std::string notes;
  std::optional<std::string> description;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(SkillProposal)
};

struct SkillDetail {
  SkillInfo info;
  std::optional<std::string> description;
  std::string auto_description;
  std::string notes;
  std::string facts;
  std::optional<std::string> text;  // the stored SKILL.md
  std::optional<SkillProposal> proposal;
  std::vector<SkillVersion> history;  // newest first
  std::string path;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(SkillDetail)
};

}  // namespace zarv_proto::skills
