#pragma once
// The pure decisions of the port table: which device a port's match binds (rescan), which
// ports a new configuration retires and where their recordings move (reload), and which
// ports a new configuration changes (install).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/match.h"
#include "serial/discovery.h"

namespace zarv_daemon::daemon {

// What the last Device message told an actor: the bound device's registry id, or why none.
struct Told {
  std::optional<uint64_t> registry_id;
  std::optional<std::string> problem;
  bool operator==(const Told&) const = default;
};

// The answer of one rescan for one port: no device, exactly one (with a copy of it), or
// "ambiguous: a, b all match".
struct Answer {
  Told told;
  std::optional<zarv_serial::discovery::SerialNode> node;
};
Answer answer_for(const config::Match& match, const std::vector<zarv_serial::discovery::SerialNode>& nodes);

// One row of the port table as the retirement sees it.
struct TableRow {
  std::string name;
  config::Match match;
  bool configured = true;
};

struct RetirePlan {
  std::vector<std::string> retired;                         // in name order
  std::vector<std::pair<std::string, std::string>> moves;   // recording directory: from name, to name
  bool operator==(const RetirePlan&) const = default;
};

// Which running ports a new configuration stops: configured ports that are gone or whose
// match changed (their recording moves to a new port with the same match, when one is not
// already in the table), and ad-hoc ports that a configured port now claims (recording moved
// to it) or whose name a configured port now takes. `rows` in name order; `nodes` are the
// devices of the last enumeration.
RetirePlan plan_retire(const std::vector<TableRow>& rows, const config::Config& next,
                       const std::vector<zarv_serial::discovery::SerialNode>& nodes);

// What a reload does once the retired actors had their time to acknowledge their stop. An
// actor that did not may still write its recording: its recording does not move and its name
// is held back from this reload's new ports, so that no recording ever has two writers.
struct AfterAcks {
  std::vector<std::pair<std::string, std::string>> moves;  // as planned, less those of held-back ports
  std::set<std::string> hold_back;
  bool operator==(const AfterAcks&) const = default;
};
AfterAcks after_acks(const RetirePlan& plan, const std::set<std::string>& acked);

// When each agent was last seen: forgotten 300 s later, at most 4096 remembered at once (a
// new principal beyond that is not recorded; one already known is refreshed).
class SeenAgents {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds MEMORY{300};
  static constexpr size_t LIMIT = 4096;

  void saw(const std::string& principal, Clock::time_point now);
  // The principals seen within the memory, ascending.
  std::vector<std::string> recent(Clock::time_point now);

 private:
  void forget(Clock::time_point now);
  std::map<std::string, Clock::time_point, std::less<>> seen_;
};

// Whether the parts every port depends on (defaults, policy, agents) differ.
bool global_changed(const config::Config& before, const config::Config& after);
// Whether the port `name` of `after` needs new settings sent to its actor.
bool port_changed(const config::Config& before, const config::Config& after, const std::string& name,
                  bool global);

// Which of the tables every port or listener depends on differ: "defaults", "policy",
// "agents", "remote", in that order.
std::vector<std::string> changed_tables(const config::Config& before, const config::Config& after);

// What one reload changed, for its log line; each list in name order.
struct ReloadReport {
  std::vector<std::string> tables_changed;
  std::vector<std::string> ports_stopped;
  std::vector<std::string> ports_started;
  std::vector<std::string> new_settings;  // running ports sent new settings
  std::vector<std::string> listeners_restarted;
  std::vector<std::string> listeners_stopped;
  std::vector<std::string> listeners_started;
};
// "config reloaded: " and each change that happened ("tables changed: policy; ports stopped:
// a, b; new settings for c; listeners restarted: http"), or "nothing changed".
std::string reload_summary(const ReloadReport& r);

}  // namespace zarv_daemon::daemon
