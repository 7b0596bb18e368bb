#pragma once
// The structured logger (spdlog). The level comes from ZARV_LOG (error, warn, info, debug,
// trace; default info).
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace zarv_base {

// Sets up the default logger on standard error, or on `log_file` when given (created 0600).
// Returns false with a text when the file cannot be opened.
bool init_logging(const std::optional<std::string>& log_file, std::string* error = nullptr);
spdlog::level::level_enum level_from_env();

}  // namespace zarv_base
