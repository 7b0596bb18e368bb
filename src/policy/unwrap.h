#pragma once
// What a segment really runs, for the deny rules: the command behind wrappers (sudo, env, nice,
// timeout, busybox …), group and subshell marks, shell keywords and variable assignments; the
// commands of a `sh -c` script; and the files that tee, cp, mv, install and dd write, as
// "> TARGET", so that a rule about redirecting into a device sees them too.
//
// This reads commands as they are plainly written. It cannot see through variables, command
// substitution or a writer set on hiding what it runs; those never reach the allow list either.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_policy {

// The most derived texts one command line gives, and the deepest `sh -c` nesting read.
inline constexpr size_t MAX_DERIVED = 64;
inline constexpr int MAX_SHELL_DEPTH = 3;

// The derived texts of one segment, in order, at most `limit` of them: the unwrapped command
// (only when unwrapping changed something), then "> TARGET" for each file it writes, then the
// derived texts of each segment of a shell script it runs (those always, unwrapped or not).
// Texts are words joined by single spaces; no text is empty.
std::vector<std::string> unwrap(std::string_view segment, size_t limit = MAX_DERIVED);

}  // namespace zarv_policy
