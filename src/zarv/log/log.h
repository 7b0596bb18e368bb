#pragma once
// `zarv log`: what the daemon recorded for a port, read straight from the recording on disk,
// once or following new output. Needs no daemon.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "proto/paths.h"

namespace zarv::log {

struct Options {
  std::optional<std::string> since;
  std::optional<uint32_t> lines;
  bool follow = false;
  bool ts = false;
  bool strip = false;
  bool events = false;
};

// One port. Exit status 0.
zarv_base::Result<uint8_t> run(const zarv_proto::Paths& paths, const std::string& port, const Options& opts);
// Every recorded port merged by time. Exit status 0.
zarv_base::Result<uint8_t> run_all(const zarv_proto::Paths& paths, const std::optional<std::string>& since, bool follow);

}  // namespace zarv::log
