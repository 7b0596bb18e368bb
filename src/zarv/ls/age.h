#pragma once
// How long ago, shortly: "59s", "1m", "1h 0m", "1d 0h".
#include <cstdint>
#include <string>

#include "base/fmt.h"

namespace zarv::ls {

inline std::string age(uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d {}h", seconds / 86400, seconds % 86400 / 3600);
}

}  // namespace zarv::ls
