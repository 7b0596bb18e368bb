#pragma once
// Whether an agent is on this machine and reaches Zarv: "connected", "outdated" (an entry
// that runs another program or lacks the console skill) or "off". Only reads files.
#include <optional>
#include <string>

#include "proto/json.h"
#include "zarv/ai_tools/table.h"

namespace zarv::ai_tools {

struct Status {
  std::string id;
  std::string name;
  std::string principal;
  bool installed = false;
  std::string state;                   // "connected", "outdated" or "off"
  std::optional<std::string> command;  // what the agent's "zarv" entry runs
  std::string config;                  // the configuration file (Claude Code: the plugin folder)
  bool skill = false;                  // the zarv-console skill is in place
  std::optional<std::string> note;     // why the state is what it is
};

// Never fails: whatever cannot be read counts as missing.
Status status(const Agent& agent);

// The JSON object, members in the order above; absent ones are left out.
void write_status(zarv_proto::json::Writer& w, const Status& s);

}  // namespace zarv::ai_tools
