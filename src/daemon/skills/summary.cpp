/*
 * Decides which port names count as known and builds the short and the full view of one port's
 * skill. Both views go through info_of(), which combines the saved state, the facts passed in and
 * a look into the agents' folders; detail() then adds the notes, rendered facts, skill text and
 * history. Nothing is cached, so each call reads the files again.
 */
#include "daemon/skills/summary.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/utf8.h"
#include "skills/files.h"
#include "skills/render.h"

namespace zarv_daemon::skills {

namespace fs = std::filesystem;

std::vector<std::string> ports(const Skills& skills, const config::Config& config) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : config.ports) out.push_back(name);
  std::error_code ec;
  // A skills root that cannot be listed leaves just the configured ports.
  fs::directory_iterator it(skills.root(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = zarv_base::lossy_utf8(it->path().filename().native());
    if (!config::valid_name(name)) continue;
    // symlink_status does not follow links, so a link to a directory is skipped like a plain file.
    auto status = it->symlink_status(ec);
    if (ec || !fs::is_directory(status)) continue;
    // Checked before the skill file is read: a configured port is already in the list and must not
    // appear twice.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (skills.saved(name).published) out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> known(const Skills& skills, const config::Config& config, std::string_view port) {
  if (!config::valid_name(port)) return std::string("invalid port name");
  auto names = ports(skills, config);
  if (std::find(names.begin(), names.end(), port) == names.end()) return "no port named " + std::string(port);
  return std::nullopt;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint32_t learn_rate(const config::Config& config, std::string_view port) {
  const config::PortConfig* entry = entry_of(config, port);
  uint32_t baud = entry && entry->baud ? *entry->baud : config.defaults.baud;
  // Ten bits on the line per byte, as with one start, eight data and one stop bit: 115200 baud
  // gives 11520 bytes per second.
  return baud / 10;
}

namespace {

zarv_proto::skills::SkillInfo info_of(const Skills& skills, const config::Config& config, std::string_view port,
                                      const learn::Facts& facts, const std::vector<Target>& targets,
                                      const Saved& saved, std::optional<std::string> proposer) {
  zarv_proto::skills::SkillInfo i;
  i.port = port;
  i.name = skill_name(port);
  i.title = title(port, entry_of(config, port), facts);
  i.published = saved.published;
  i.version = saved.version;
  i.published_ms = saved.published_ms;
  // Outdated means the facts have changed since the digest was saved; a published skill saved
  // without a digest is never reported as outdated.
  i.outdated = saved.published && saved.digest && *saved.digest != facts.digest();
  i.learned = facts.learned();
  i.proposal = std::move(proposer);
  if (saved.published)
    for (const Target& t : targets) {
      // An agent is listed when the marker file is present in its copy of the skill, so the
      // folders themselves are the evidence, not a record of past publishing.
      struct stat st;
      if (::stat((t.dir / i.name / MARKER_FILE).c_str(), &st) == 0) i.agents.push_back(t.name);
    }
  (void)skills;
  return i;
}

}  // namespace

zarv_proto::skills::SkillInfo info(const Skills& skills, const config::Config& config, std::string_view port,
                                   const learn::Facts& facts, const std::vector<Target>& targets) {
  auto p = skills.proposal(port);
  return info_of(skills, config, port, facts, targets, skills.saved(port),
                 p ? std::optional<std::string>(p->by) : std::nullopt);
}

zarv_proto::skills::SkillDetail detail(const Skills& skills, const config::Config& config, std::string_view port,
                                       const learn::Facts& facts) {
  Saved saved = skills.saved(port);
  auto proposal = skills.proposal(port);
  zarv_proto::skills::SkillDetail d;
  d.info = info_of(skills, config, port, facts, skills.targets(), saved,
                   proposal ? std::optional<std::string>(proposal->by) : std::nullopt);
  const config::PortConfig* entry = entry_of(config, port);
  d.description = saved.description;
  d.auto_description = auto_description(port, entry, facts);
  d.notes = saved.notes;
  Seen seen{read_commands(skills.recording(port)), static_cast<int64_t>(now_ms() / 1000)};
  // Redaction runs on the finished text, so it also covers the commands read from the recording.
  d.facts = redact(config, port, render_facts(config, port, facts, seen));
  // At version 0 the skill file is not read and the text keeps its default.
  if (saved.version != 0)
    if (auto text = read_text(skills.dir(port) / SKILL_FILE)) d.text = std::move(*text);
  // Moved only now, because the proposer's name was copied out of it for the summary above.
  d.proposal = std::move(proposal);
  d.history = read_history(skills.dir(port));
  d.path = skills.dir(port).string();
  return d;
}

}  // namespace zarv_daemon::skills
