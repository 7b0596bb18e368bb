/*
 * Checks a pattern's length before compiling it under a memory cap, and turns either failure into
 * text that callers send as the reply.
 */
#include "daemon/reads/regex.h"

namespace zarv_daemon::agent {

std::expected<zarv_base::Regex, std::string> regex(std::string_view pattern) {
  if (pattern.size() > PATTERN_MAX) return std::unexpected(std::string("pattern exceeds 8192 bytes"));
  auto re = zarv_base::compile_regex(pattern, {.max_mem = PATTERN_MEM});
  if (!re) return std::unexpected("bad pattern: " + re.error().display());
  return std::move(*re);
}

}  // namespace zarv_daemon::agent
