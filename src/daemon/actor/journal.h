#pragma once
// Where the actor's parts write the port's journal: a view of the port's name and recording,
// made by the actor for the length of one step.
#include <optional>
#include <string_view>

#include "store/port_log.h"

namespace zarv_daemon::actor {

struct Journal {
  std::string_view port;
  zarv_store::PortLog& log;

  // Appends one journal event; a failed write is logged, not returned.
  void event(std::string_view kind, std::optional<std::string_view> detail = std::nullopt) const;
};

}  // namespace zarv_daemon::actor
