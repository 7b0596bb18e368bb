// What the daemon keeps about agents across requests, on the daemon's clock: the test moves it
// past a rate window or the memory of recent agents instead of waiting them out.
#include <gtest/gtest.h>

#include "../session/session_rig.h"
#include "daemon/core/plan.h"
#include "support/test_clock.h"

namespace {

using namespace std::chrono_literals;

class DaemonAgentTraffic : public session_rig::SessionRig {
 protected:
  std::shared_ptr<zarv_rt::Clock> daemon_clock() const override { return clock_; }
  std::shared_ptr<zarv_test::TestClock> clock_ =
      std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
};

TEST_F(DaemonAgentTraffic, WriteRatesAndRecentAgentsRunOnTheDaemonsClock) {
  // Two writes a minute per agent and port.
  auto write = [&](const char* port, const char* who) { return daemon_->rate_check(port, who, 10, 2, 4096); };
  EXPECT_EQ(write("board", "bot#1"), std::nullopt);
  clock_->advance(30s);
  EXPECT_EQ(write("board", "bot#1"), std::nullopt);
  EXPECT_EQ(write("board", "bot#1"), "more than 2 writes in a minute");
  EXPECT_EQ(write("bench", "bot#1"), std::nullopt) << "each port has its own";
  clock_->advance(30s);
  EXPECT_EQ(write("board", "bot#1"), std::nullopt) << "the first write has left the window";
  EXPECT_EQ(write("board", "bot#1"), "more than 2 writes in a minute");

  daemon_->saw_agent("bot#1");
  clock_->advance(zarv_daemon::daemon::SeenAgents::MEMORY - 1s);
  daemon_->saw_agent("bot#2");
  EXPECT_EQ(daemon_->recent_agents(), (std::vector<std::string>{"bot#1", "bot#2"}));
  clock_->advance(1s);
  EXPECT_EQ(daemon_->recent_agents(), (std::vector<std::string>{"bot#2"}));
}

}  // namespace
