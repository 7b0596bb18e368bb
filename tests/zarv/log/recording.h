#pragma once
// Recordings written through the store at chosen times, in a temporary ports directory.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/port_log.h"
#include "support/temp_dir.h"

namespace zarv_test {

class Ports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    tmp_.emplace("zlog");
    root_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  std::filesystem::path dir(const std::string& port) const { return root_ / port; }
  zarv_store::PortLog open(const std::string& port, uint64_t segment = zarv_store::SEGMENT_LIMIT) {
    auto log = zarv_store::PortLog::open_with(dir(port), segment, zarv_store::TOTAL_LIMIT);
    EXPECT_TRUE(log.has_value());
    return std::move(*log);
  }
  // 12:00:00.000 UTC on some day, plus `ms`.
  static int64_t at(int64_t ms) { return (1'700'000'000LL / 86400 * 86400 + 12 * 3600) * 1'000'000'000LL + ms * 1'000'000; }

  std::optional<TempDir> tmp_;
  std::filesystem::path root_;
};

}  // namespace zarv_test
