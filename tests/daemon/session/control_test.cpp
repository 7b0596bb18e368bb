/*
 * Checks against a table that a delegation ends at the given time plus the asked seconds, held
 * between 30 and 3600.
 */
#include "daemon/session/control.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zarv_daemon::session::delegation_until;

TEST(Delegation, SecondsAreClampedTo30To3600FromNow) {
  struct Case {
    uint32_t asked;
    uint64_t lasts;
  };
  // Both bounds are tried one below, exactly on and one above.
  const std::vector<Case> cases = {
      {0, 30}, {29, 30}, {30, 30}, {31, 31}, {600, 600}, {3599, 3599}, {3600, 3600}, {3601, 3600}, {86400, 3600},
      {UINT32_MAX, 3600},
  };
  const uint64_t now = 1'700'000'000;  // epoch seconds, not milliseconds
  for (const Case& c : cases) EXPECT_EQ(delegation_until(now, c.asked), now + c.lasts) << c.asked;
  EXPECT_EQ(delegation_until(0, 0), 30u);  // a clock before the epoch reads 0
}

}  // namespace
