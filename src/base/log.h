#pragma once
// The structured logger (spdlog). The level comes from ZARV_LOG (error, warn, info, debug,
// trace; default info).
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/fmt.h"

namespace zarv_base {

// Sets up the default logger on standard error, or on `log_file` when given (created 0600).
// Returns false with a text when the file cannot be opened.
bool init_logging(const std::optional<std::string>& log_file, std::string* error = nullptr);
spdlog::level::level_enum level_from_env();

// How a message reaches the log: line feed, carriage return and tab as \n \r \t, other C0 and
// C1 controls and DEL as \u{hex}, a byte that is not UTF-8 as \xhh; everything else as it is.
void append_log_escaped(std::string& out, std::string_view text);

}  // namespace zarv_base
