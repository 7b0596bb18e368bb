#include "daemon/actor/floor_holder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zarv_daemon::actor::delegation_names;
using zarv_daemon::actor::holds_floor;
using zarv_proto::control::Mode;

TEST(FloorHolder, ADelegationByNameOrByPrincipal) {
  struct Case {
    const char* agent;      // as the person typed it
    const char* principal;  // who asks
    bool holds;
  };
  const std::vector<Case> cases = {
      {"t#1234", "t#1234", true},     // a full principal, as before
      {"t#1234", "t#1235", false},    // another process of the same agent
      {"t", "t#1234", true},          // the name people see
      {"t", "t#1", true},
      {"t", "t", true},               // a person's principal is compared whole
      {"t", "tt#1234", false},        // a longer name is another agent
      {"tt", "t#1234", false},
      {"t", "t#", false},             // no process id
      {"t", "t#12a", false},          // not a decimal process id
      {"t", "t#-1", false},
      {"t", "t##1", false},
      {"t", "u#1234", false},
      {"claude@ssh", "claude@ssh#77", true},
      {"claude", "claude@ssh#77", false},  // a remote agent has a name of its own
      {"", "#1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delegation_names(c.agent, c.principal), c.holds) << c.agent << " / " << c.principal;
    EXPECT_EQ(holds_floor(Mode::Delegated{c.agent, 100}, c.principal), c.holds) << c.agent << " / " << c.principal;
  }
  // Only a delegated port has a holder.
  EXPECT_FALSE(holds_floor(Mode::Shared{}, "t#1"));
  EXPECT_FALSE(holds_floor(Mode::Observe{}, "t#1"));
}

}  // namespace
