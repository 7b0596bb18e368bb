#pragma once
// Environment lookups go through a getter so tests can supply their own environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarv_base {

// Returns the raw bytes of a variable, or nullopt when it is unset.
using EnvGetter = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);
inline EnvGetter process_env_getter() { return &process_env; }

}  // namespace zarv_base
