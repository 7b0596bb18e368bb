#include "policy/rate.h"

#include <gtest/gtest.h>

using namespace zarv_policy;
using namespace std::chrono_literals;

namespace {

const std::string kTooMany = "too many active principals; retry after the rate window expires";

struct Limiter {
  RateLimiter limiter;
  RateLimiter::Clock::time_point t0{std::chrono::hours(1000)};
  std::optional<std::string> at(RateLimiter::Clock::duration when, const std::string& who, uint32_t bytes,
                                uint32_t txn = 30, uint32_t limit = 8192) {
    return limiter.check(t0 + when, who, bytes, txn, limit);
  }
};

}  // namespace

TEST(RateLimiter, WriteCountWindowEdges) {
  Limiter l;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(l.at(i * 1s, "claude#1", 10), std::nullopt) << i;
  EXPECT_EQ(l.at(59s, "claude#1", 1), "more than 30 writes in a minute");
  // The first write (at 0 s) is 59.999... s old: still in the window.
  EXPECT_EQ(l.at(60s - 1ns, "claude#1", 1), "more than 30 writes in a minute");
  // At exactly 60 s it has aged out and one write fits again.
  EXPECT_EQ(l.at(60s, "claude#1", 1), std::nullopt);
  EXPECT_EQ(l.at(60s, "claude#1", 1), "more than 30 writes in a minute");
  // Principals are told apart by their whole text.
  EXPECT_EQ(l.at(60s, "claude#2", 1), std::nullopt);
}

TEST(RateLimiter, ByteLimit) {
  Limiter l;
  EXPECT_EQ(l.at(0s, "a", 8193), "more than 8192 bytes written in a minute");
  EXPECT_EQ(l.at(0s, "a", 8192), std::nullopt);
  EXPECT_EQ(l.at(1s, "a", 1), "more than 8192 bytes written in a minute");
  EXPECT_EQ(l.at(1s, "a", 0), std::nullopt);  // an empty write still fits
  EXPECT_EQ(l.at(60s, "a", 1), std::nullopt);

  // Refused writes do not count: after a refusal for bytes a smaller write that fits is admitted.
  Limiter m;
  EXPECT_EQ(m.at(0s, "b", 8000), std::nullopt);
  EXPECT_EQ(m.at(1s, "b", 500), "more than 8192 bytes written in a minute");
  EXPECT_EQ(m.at(2s, "b", 192), std::nullopt);
  EXPECT_EQ(m.at(3s, "b", 1), "more than 8192 bytes written in a minute");
}

TEST(RateLimiter, ZeroLimitsAndOrderOfChecks) {
  Limiter l;
  EXPECT_EQ(l.at(0s, "a", 0, 0, 8192), "more than 0 writes in a minute");
  EXPECT_EQ(l.at(0s, "a", 0, 30, 0), std::nullopt);
  EXPECT_EQ(l.at(0s, "a", 1, 30, 0), "more than 0 bytes written in a minute");
  // Over both limits: the write count is reported.
  EXPECT_EQ(l.at(0s, "a", 100, 1, 10), "more than 1 writes in a minute");
  // New limits apply at once to the writes already in the window.
  EXPECT_EQ(l.at(1s, "a", 0, 2, 10), std::nullopt);
  EXPECT_EQ(l.at(1s, "a", 0, 2, 10), "more than 2 writes in a minute");
}

TEST(RateLimiter, LargeCountsDoNotOverflow) {
  Limiter l;
  const uint32_t max = UINT32_MAX;
  EXPECT_EQ(l.at(0s, "a", max, 30, max), std::nullopt);
  EXPECT_EQ(l.at(0s, "a", max, 30, max), "more than 4294967295 bytes written in a minute");
  EXPECT_EQ(l.at(0s, "a", 1, 30, max), "more than 4294967295 bytes written in a minute");
}

TEST(RateLimiter, WritesFromTheFutureStay) {
  Limiter l;
  EXPECT_EQ(l.at(10s, "a", 0, 1, 10), std::nullopt);
  // A check with an earlier time sees that write at a negative age: it stays in the window.
  EXPECT_EQ(l.at(0s, "a", 0, 1, 10), "more than 1 writes in a minute");
  EXPECT_EQ(l.at(70s, "a", 0, 1, 10), std::nullopt);

  // Writes checked out of time order each expire at their own age.
  Limiter m;
  EXPECT_EQ(m.at(10s, "a", 0, 1, 10), std::nullopt);
  EXPECT_EQ(m.at(0s, "b", 0, 1, 10), std::nullopt);
  EXPECT_EQ(m.at(60s, "b", 0, 1, 10), std::nullopt);  // b's write at 0 s aged out
  EXPECT_EQ(m.at(60s, "a", 0, 1, 10), "more than 1 writes in a minute");
  EXPECT_EQ(m.at(70s, "a", 0, 1, 10), std::nullopt);
  EXPECT_EQ(m.limiter.principals(), 2u);
  EXPECT_EQ(m.at(130s, "c", 0, 1, 10), std::nullopt);
  EXPECT_EQ(m.limiter.principals(), 1u);
}

TEST(RateLimiter, PrincipalBound) {
  Limiter l;
  for (size_t i = 0; i < RateLimiter::MAX_PRINCIPALS; ++i)
    ASSERT_EQ(l.at(std::chrono::milliseconds(i), "agent#" + std::to_string(i), 1), std::nullopt) << i;
  EXPECT_EQ(l.limiter.principals(), 4096u);
  EXPECT_EQ(l.at(5s, "newcomer", 1), kTooMany);
  // Held principals keep writing; the refusal recorded nothing.
  EXPECT_EQ(l.at(5s, "agent#0", 1), std::nullopt);
  EXPECT_EQ(l.limiter.principals(), 4096u);
  // At 60.001 s the writes made at 0 and 1 ms age out: agent#1 leaves (agent#0 wrote again at
  // 5 s and stays), which makes room for exactly one newcomer.
  EXPECT_EQ(l.at(60s + 1ms, "newcomer", 1), std::nullopt);
  EXPECT_EQ(l.at(60s + 1ms, "second-newcomer", 1), kTooMany);
  EXPECT_EQ(l.limiter.principals(), 4096u);
  // Everything ages out after a quiet minute.
  EXPECT_EQ(l.at(200s, "later", 1), std::nullopt);
  EXPECT_EQ(l.limiter.principals(), 1u);
}

TEST(RateLimiter, EachPortHasItsOwn) {
  RateLimiter lab, router;
  auto now = RateLimiter::Clock::time_point{} + 1h;
  EXPECT_EQ(lab.check(now, "claude#1", 1, 1, 100), std::nullopt);
  EXPECT_EQ(lab.check(now, "claude#1", 1, 1, 100), "more than 1 writes in a minute");
  EXPECT_EQ(router.check(now, "claude#1", 1, 1, 100), std::nullopt);
}
