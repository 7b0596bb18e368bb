#pragma once
// Pieces shared by the reads: lines turned into reply fields, and the masked view of a line
// that an agent's pattern is matched against.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/regex.h"
#include "proto/omitted.h"
#include "text/render.h"
#include "text/search.h"

namespace zarv_daemon::agent {

zarv_proto::Omitted to_omitted(const zarv_text::Omission& o);

// "HH:MM:SS.mmm", the local time of day of a time in ns since the epoch.
std::string clock_text(int64_t time_ns);

// The line as masked by `exprs`; no view at all (the recorded text) when there are none.
zarv_text::LineView masked_view(std::vector<zarv_base::Regex> exprs);

// Whether `re` finds a match in the line as `view` shows it.
bool line_matches(const re2::RE2& re, const std::string& text, const zarv_text::LineView& view);

}  // namespace zarv_daemon::agent
