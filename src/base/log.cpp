#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace zarv_base {

spdlog::level::level_enum level_from_env() {
  const char* v = std::getenv("ZARV_LOG");
  if (!v || !*v) return spdlog::level::info;
  std::string s(v);
  // Accept "debug" as well as a "target=level" list: the last bare level wins.
  auto pos = s.rfind(',');
  if (pos != std::string::npos) s = s.substr(pos + 1);
  if (auto eq = s.find('='); eq != std::string::npos) s = s.substr(eq + 1);
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn" || s == "warning") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return spdlog::level::info;
}

bool init_logging(const std::optional<std::string>& log_file, std::string* error) {
  std::shared_ptr<spdlog::logger> logger;
  if (log_file) {
    // Create the file private before spdlog opens it for appending.
    int fd = ::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    ::close(fd);
    try {
      logger = spdlog::basic_logger_mt("zarv", *log_file);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return false;
    }
  } else {
    logger = spdlog::stderr_color_mt("zarv");
  }
  logger->set_level(level_from_env());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%l%$ %v");
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  return true;
}

}  // namespace zarv_base
