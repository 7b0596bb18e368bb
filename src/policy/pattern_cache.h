#pragma once
// Compiled rule expressions shared by every policy alive at once. Each port compiles its own
// policy, but nearly all of its rules come from the same packs: sharing one compiled
// expression per distinct pattern keeps memory flat in the number of ports, and a reload
// reuses every expression that an old policy still holds.
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/regex.h"

namespace zarv_policy {

// The compiled rule expression of `pattern` (bounded like every rule expression): the one
// already held by a live policy, or a new one. Safe from any thread.
zarv_base::Result<zarv_base::Regex> shared_rule_pattern(std::string_view pattern);

// Patterns whose compiled expression is still held somewhere (for tests and benchmarks).
size_t shared_rule_patterns_alive();

}  // namespace zarv_policy
