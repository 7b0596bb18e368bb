#pragma once
// What the daemon keeps about agents across requests: who was seen lately and what each has
// written to each port within the rate window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_daemon::daemon {

class AgentTraffic {
 public:
  virtual ~AgentTraffic() = default;

  virtual void saw_agent(const std::string& principal) = 0;
  // The principals seen within the last few minutes, ascending.
  virtual std::vector<std::string> recent_agents() = 0;
  // Admits and records one write of `bytes` by the agent at the port, or returns the refusal
  // text when it would go over either per-minute limit (a refused write is not recorded).
  virtual std::optional<std::string> rate_check(const std::string& port, std::string_view principal, uint32_t bytes,
                                                uint32_t writes_per_minute, uint32_t bytes_per_minute) = 0;
};

}  // namespace zarv_daemon::daemon
