// Repeated accept failures are logged once, then summed up at most once a window.
#include <gtest/gtest.h>

#include "daemon/core/accept_errors.h"

namespace {

using zarv_daemon::ACCEPT_ERROR_WINDOW;
using zarv_daemon::AcceptErrors;
using namespace std::chrono_literals;

TEST(AcceptErrors, FirstIsLoggedThenOneSummaryPerWindow) {
  AcceptErrors errors;
  const AcceptErrors::Clock::time_point t0{};
  struct Case {
    std::chrono::milliseconds at;
    std::optional<std::string> line;
  };
  const std::string e = "Too many open files";
  // A retry every 100 ms: one line at first, one per window after.
  std::vector<Case> cases{{0ms, e},
                          {100ms, std::nullopt},
                          {200ms, std::nullopt},
                          {ACCEPT_ERROR_WINDOW - 1ms, std::nullopt},
                          {ACCEPT_ERROR_WINDOW, e + " (4 times in the last 60 s)"},
                          {ACCEPT_ERROR_WINDOW + 100ms, std::nullopt},
                          {3 * ACCEPT_ERROR_WINDOW, e + " (2 times in the last 120 s)"}};
  for (const auto& c : cases) EXPECT_EQ(errors.failed(t0 + c.at, e), c.line) << c.at.count();
}

TEST(AcceptErrors, TenSecondsOfRetriesGiveOneLine) {
  AcceptErrors errors;
  int lines = 0;
  for (int i = 0; i < 100; ++i)
    if (errors.failed(AcceptErrors::Clock::time_point{} + i * 100ms, "x")) ++lines;
  EXPECT_EQ(lines, 1);
}

}  // namespace
