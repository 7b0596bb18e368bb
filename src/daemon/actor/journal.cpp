#include "daemon/actor/journal.h"

#include "base/log.h"

namespace zarv_daemon::actor {

void Journal::event(std::string_view kind, std::optional<std::string_view> detail) const {
  // A port whose recording could not be opened says so in its status, not at every event.
  if (auto r = log.event(kind, detail); !r && log.has_files()) spdlog::warn("{}: event write failed: {}", port, r.error().display());
}

}  // namespace zarv_daemon::actor
