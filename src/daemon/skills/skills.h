#pragma once
// The skills service as far as the daemon owns it today: built from the state directory,
// asked once at start-up to publish skills into agents' folders. It knows no skills yet, so
// it publishes nothing.
#include "proto/paths.h"
#include "rt/async_mutex.h"

namespace zarv_daemon::skills {

class Skills {
 public:
  explicit Skills(const zarv_proto::Paths& paths) : paths_(paths) {}
  // Publishes the known skills into the agents' skill folders: none are known yet.
  void sync_agents() {}
  // Held by the requests that save or drop a skill.
  zarv_rt::AsyncMutex& save_lock() { return save_lock_; }
  const zarv_proto::Paths& paths() const { return paths_; }

 private:
  zarv_proto::Paths paths_;
  zarv_rt::AsyncMutex save_lock_;
};

}  // namespace zarv_daemon::skills
