#pragma once
// The daemon's skills service: where the ports' skill files live, one device learner per port
// (run on demand over the port's recording), which agents' folders the published skills go
// to, and the write lock that saves and proposal drops hold. Its blocking members run on the
// blocking pool and are safe to call from several threads at once.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "config/config.h"
#include "proto/paths.h"
#include "rt/async_mutex.h"
#include "skills/facts.h"
#include "skills/files.h"
#include "skills/publish.h"

namespace zarv_daemon::learn {
class Learner;
}

namespace zarv_daemon::skills {

class Skills {
 public:
  // Agent folders are served only for the default state directory of a user with a home
  // (ZARV_HOME unset); a daemon under ZARV_HOME never touches them.
  explicit Skills(const zarv_proto::Paths& paths, const zarv_base::EnvGetter& env = zarv_base::process_env_getter());
  ~Skills();

  // The skills root: the state directory's "skills"; one directory per port inside.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir(std::string_view port) const { return root_ / std::string(port); }
  // The port's recording.
  std::filesystem::path recording(std::string_view port) const { return paths_.ports / std::string(port); }
  // The folders publishing writes into; empty when agent folders are off.
  std::vector<Target> targets() const;
  // Publishes into every target (blocking file work); failures are logged, never returned.
  void sync_agents(const config::Config& config) const;

  // Learns from the port's recording up to now and returns a copy of its facts (blocking).
  // The port's learner is made on first use, resumed from learned.json when it holds the
  // current format, and started afresh when the recording shrank below its position. A
  // reading failure is logged and keeps what was learned; learned.json is rewritten whenever
  // the position moved. `bytes_per_second` is the port's line rate (baud / 10).
  learn::Facts learn(const std::string& port, uint32_t bytes_per_second);

  // skill.json (the default when missing or unreadable) and proposal.json (blocking).
  Saved saved(std::string_view port) const;
  std::optional<Proposal> proposal(std::string_view port) const;

  // Held by the requests that save or drop a skill; a proposal only tries it.
  zarv_rt::AsyncMutex& save_lock() { return save_lock_; }
  const zarv_proto::Paths& paths() const { return paths_; }

 private:
  struct Slot;
  std::shared_ptr<Slot> slot(const std::string& port, uint32_t bytes_per_second);

  zarv_proto::Paths paths_;
  std::filesystem::path root_;
  mutable std::mutex agents_mutex_;
  std::optional<AgentDirs> agents_;
  std::mutex learners_mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> learners_;
  zarv_rt::AsyncMutex save_lock_;
};

}  // namespace zarv_daemon::skills
