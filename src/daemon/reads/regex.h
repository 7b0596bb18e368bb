#pragma once
// Patterns that callers send (`search`, `wait`, a timeline's `grep`), compiled with bounds on
// their size and on the memory the engine may use for them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/regex.h"

namespace zarv_daemon::agent {

inline constexpr size_t PATTERN_MAX = 8192;
inline constexpr int64_t PATTERN_MEM = 1 << 20;

// The error is the reply text: "pattern exceeds 8192 bytes" or "bad pattern: {engine's}".
std::expected<zarv_base::Regex, std::string> regex(std::string_view pattern);

}  // namespace zarv_daemon::agent
