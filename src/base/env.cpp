/*
 * Copies the value out; a set but empty variable gives an empty string, not nullopt.
 */
#include "base/env.h"

#include <cstdlib>

namespace zarv_base {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace zarv_base
