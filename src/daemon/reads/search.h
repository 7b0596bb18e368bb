#pragma once
// The hits of a search fitted into a reply's budget.
#include <cstdint>
#include <utility>
#include <vector>

#include "proto/port.h"
#include "text/search.h"

namespace zarv_daemon::agent {

// Going from the newest hit to the oldest, each hit's line, then its preceding lines from the
// nearest back, then its following lines from the nearest on, while they fit `budget` bytes;
// the first line that does not fit drops the rest of its list (for a hit's own line: that
// hit and every older one). Returns the kept matches oldest first and whether anything was
// dropped.
std::pair<std::vector<zarv_proto::SearchMatch>, bool> fit_hits(std::vector<zarv_text::Hit> hits, uint64_t budget);

}  // namespace zarv_daemon::agent
