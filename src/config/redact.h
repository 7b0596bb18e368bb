#pragma once
// The mask of a port's `redact` expressions: every match becomes "[redacted]", one expression
// after another (a later one sees the earlier ones' output).
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace zarv_daemon::config {

inline constexpr std::string_view REDACTED = "[redacted]";

void mask(std::string& text, const std::vector<zarv_base::Regex>& exprs);

}  // namespace zarv_daemon::config
