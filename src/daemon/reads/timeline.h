#pragma once
// Several ports' lines merged into one text by time.
#include <cstdint>
#include <string>
#include <vector>

#include "text/line.h"

namespace zarv_daemon::agent {

struct PortLines {
  std::string name;
  std::vector<zarv_text::Line> lines;
};

struct Merged {
  std::string text;
  uint32_t lines = 0;
  uint32_t omitted = 0;
};

// Every line as "HH:MM:SS.mmm NAME │ text", ordered by time (a line without one counts as
// time 0; equal times keep the order of `ports`, then log order), the names padded to the
// longest in characters; the newest lines within `budget`, with a count of those left out.
Merged merge_timeline(std::vector<PortLines> ports, uint64_t budget);

}  // namespace zarv_daemon::agent
