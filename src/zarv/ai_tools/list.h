#pragma once
// `zarv agents`: every supported agent, whether it is here and whether it reaches Zarv.
#include <string>
#include <vector>

#include "base/error.h"
#include "zarv/ai_tools/status.h"

namespace zarv::ai_tools {

// One line of the listing: a marker, the name padded to 15 characters, what to know or do.
std::string list_line(const Status& s);
// The whole listing as text, or as a JSON array of the statuses followed by a newline.
std::string listing(const std::vector<Status>& statuses, bool json);

// Prints the listing of the agents in table order on standard output.
zarv_base::Status run_list(bool json);

// Writes `text` whole to standard output.
zarv_base::Status print(std::string_view text);

}  // namespace zarv::ai_tools
