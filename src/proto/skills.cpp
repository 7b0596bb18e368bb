/*
 * Ties the members of the skill records to their JSON keys and generates their functions from
 * those tables, which stand before the macro lines that use them. SkillDetail nests the other
 * three records, so a change to one of their tables also changes the JSON of the full skill.
 */
#include "proto/skills.h"

#include "proto/fields.h"

namespace zarv_proto::detail {
using namespace zarv_proto::skills;

// The key "proposal" is an agent's name here but a whole SkillProposal in SkillDetail.
// SkillVersion and SkillProposal are also stored formats, so a key renamed in their tables no
// longer matches what is already saved.
ZARV_DESC(SkillInfo, "SkillInfo", "struct SkillInfo",  //
          req("port", &SkillInfo::port), req("name", &SkillInfo::name), req("title", &SkillInfo::title),
          req("published", &SkillInfo::published), req("version", &SkillInfo::version),
          opt("published_ms", &SkillInfo::published_ms), req("outdated", &SkillInfo::outdated),
          req("learned", &SkillInfo::learned), opt("proposal", &SkillInfo::proposal), req("agents", &SkillInfo::agents))
ZARV_DESC(SkillVersion, "SkillVersion", "struct SkillVersion",  //
          req("version", &SkillVersion::version), req("time_ms", &SkillVersion::time_ms), req("by", &SkillVersion::by),
          opt("description", &SkillVersion::description), req("notes", &SkillVersion::notes))
ZARV_DESC(SkillProposal, "SkillProposal", "struct SkillProposal",  //
          req("by", &SkillProposal::by), req("time_ms", &SkillProposal::time_ms), req("notes", &SkillProposal::notes),
          opt("description", &SkillProposal::description))
ZARV_DESC(SkillDetail, "SkillDetail", "struct SkillDetail",  //
          req("info", &SkillDetail::info), opt("description", &SkillDetail::description),
          req("auto_description", &SkillDetail::auto_description), req("notes", &SkillDetail::notes),
          req("facts", &SkillDetail::facts), opt("text", &SkillDetail::text), opt("proposal", &SkillDetail::proposal),
          req("history", &SkillDetail::history), req("path", &SkillDetail::path))

}  // namespace zarv_proto::detail

namespace zarv_proto::skills {

// To be used inside zarv_proto::skills, where the unqualified R names the record and its members
// may be defined.
#define SKILLS_RECORD(R) \
  ZARV_RECORD_IMPL(R)    \
  size_t R::match_key(std::string_view key) { return detail::match_key<R>(key); }

SKILLS_RECORD(SkillInfo)
SKILLS_RECORD(SkillVersion)
SKILLS_RECORD(SkillProposal)
SKILLS_RECORD(SkillDetail)

}  // namespace zarv_proto::skills
