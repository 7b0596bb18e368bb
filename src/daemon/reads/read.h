#pragma once
// One page of a forward read, decided from the lines a scan found.
#include <cstdint>
#include <vector>

#include "text/line.h"

namespace zarv_daemon::agent {

struct Page {
  std::vector<zarv_text::Line> lines;
  uint64_t next = 0;  // where the following page starts: no gap, no overlap
};

// `lines` were read from [start, to); `cut` says the scan window ended before the head, so
// an unfinished last line there is only the part the window held.
Page read_page(std::vector<zarv_text::Line> lines, uint64_t to, bool cut, uint64_t budget);

}  // namespace zarv_daemon::agent
