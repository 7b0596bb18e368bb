/*
 * Turns a port's recording into learned facts and keeps the facts and the reading position on
 * disk. learn() gets the port's slot from slot(), which makes or resumes the learner under the map
 * lock, then scans under the slot's own lock and writes the state back if the position moved.
 * Saved skills and proposals are plain reads of per-port files.
 */
#include "daemon/skills/skills.h"

#include "base/log.h"
#include "daemon/learn/learner.h"
#include "store/log_reader.h"

namespace zarv_daemon::skills {

struct Skills::Slot {
  std::mutex mutex;  // held for a whole learning pass
  learn::Learner learner;
};

Skills::Skills(const zarv_proto::Paths& paths, const zarv_base::EnvGetter& env)
    : paths_(paths), root_(paths.home / "skills") {
  auto home = env("HOME");
  if (home && zarv_proto::default_home(paths.home, env)) agents_ = AgentDirs::from_env(*home, env);
}

Skills::~Skills() = default;

std::vector<Target> Skills::targets() const {
  std::optional<AgentDirs> dirs;
  {
    // Only the copy is made under the lock; the target list is built from it after release.
    std::lock_guard lock(agents_mutex_);
    dirs = agents_;
  }
  return dirs ? dirs->targets() : std::vector<Target>{};
}

void Skills::sync_agents(const config::Config& config) const {
  if (auto s = sync(root_, targets(), config); !s)
    spdlog::warn("putting skills in agents' folders: {}", s.error().display());
}

Saved Skills::saved(std::string_view port) const {
  return read_json<Saved>(dir(port) / SAVED_FILE).value_or(Saved{});
}

std::optional<Proposal> Skills::proposal(std::string_view port) const {
  return read_json<Proposal>(dir(port) / PROPOSAL_FILE);
}

std::shared_ptr<Skills::Slot> Skills::slot(const std::string& port, uint32_t bytes_per_second) {
  // Held across the file read too, so two first calls for one port cannot make two learners. It is
  // released before the scan, so a long pass on one port does not hold up the others.
  std::lock_guard lock(learners_mutex_);
  auto it = learners_.find(port);
  if (it != learners_.end()) return it->second;
  auto s = std::make_shared<Slot>();
  auto stored = read_json<Learned>(dir(port) / LEARNED_FILE);
  if (stored && stored->version == LEARNED_FORMAT) s->learner = learn::Learner::resume(stored->facts, stored->next);
  s->learner.set_rate(bytes_per_second);
  learners_.emplace(port, s);
  return s;
}

learn::Facts Skills::learn(const std::string& port, uint32_t bytes_per_second) {
  auto s = slot(port, bytes_per_second);
  std::lock_guard lock(s->mutex);
  learn::Learner& learner = s->learner;
  zarv_store::LogReader reader(recording(port));
  uint64_t before = learner.next();
  if (auto segments = reader.segments()) {
    uint64_t head = segments->empty() ? 0 : segments->back().end();
    if (head < learner.next()) {
      // The recording was removed or started again: learn it from its beginning.
      learner = learn::Learner();
      // Replacing the learner dropped its rate too, so it is set again before the scan.
      learner.set_rate(bytes_per_second);
      before = 0;
    }
  }
  if (auto st = learner.scan(reader); !st)
    spdlog::warn("reading {} for its skill: {}", reader.dir().string(), st.error().display());
  if (learner.next() != before) {
    (void)create_dir(dir(port));
    (void)write_atomic(dir(port) / LEARNED_FILE, Learned{LEARNED_FORMAT, learner.next(), learner.facts()}.to_json());
  }
  return learner.facts();
}

}  // namespace zarv_daemon::skills
