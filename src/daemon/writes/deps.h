#pragma once
// What the write road and the agents' floor and secret requests use of the daemon. Built by
// the dispatcher for one request; the caller keeps the daemon alive until it has answered.
#include <atomic>
#include <cstdint>
#include <functional>

#include "config/config.h"
#include "daemon/approvals/approvals.h"
#include "daemon/approvals/desktop.h"
#include "daemon/core/agent_traffic.h"
#include "daemon/core/port_lookup.h"
#include "rt/clock.h"

namespace zarv_daemon::txn {

struct WriteDeps {
  daemon::PortLookup& ports;
  daemon::AgentTraffic& agents;
  approvals::Approvals::Shared approvals;
  approvals::Desktop& desktop;             // a person who is not at a console hears of asks here
  const std::atomic<uint64_t>& watchers;   // watching sessions that show a person the asks
  std::function<config::Config()> config;  // a copy of the configuration in force at each call
  std::function<bool()> frozen;            // whether every port is frozen now
  std::shared_ptr<zarv_rt::Clock> clock = zarv_rt::steady_clock();  // every wait's limit
};

}  // namespace zarv_daemon::txn
