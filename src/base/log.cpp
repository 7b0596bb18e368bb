#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/utf8.h"

namespace zarv_base {

std::optional<std::string> Repeats::failed(Clock::time_point now, std::string_view line) {
  if (!reported_at_) {
    reported_at_ = now;
    return std::string(line);
  }
  ++held_back_;
  if (now - *reported_at_ < window_) return std::nullopt;
  std::string out = fmt::format("{} ({} times in the last {} s)", line, held_back_,
                                std::chrono::duration_cast<std::chrono::seconds>(now - *reported_at_).count());
  held_back_ = 0;
  reported_at_ = now;
  return out;
}

void append_log_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    auto c = decode_one(s, pos);
    if (!c) {
      // A stray byte: shown by value so that no terminal reads it as a C1 control.
      unsigned char b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
      pos = start + 1;
      continue;
    }
    switch (*c) {
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    if (*c < 0x20 || (*c >= 0x7F && *c < 0xA0)) {
      out += "\\u{";
      if (*c >= 0x10) out.push_back(hex[(*c >> 4) & 0xF]);
      out.push_back(hex[*c & 0xF]);
      out.push_back('}');
    } else {
      out.append(s.data() + start, pos - start);
    }
  }
}

namespace {

// The message as one line: texts from peers (labels, principals, names, paths) reach the log
// inside messages, and a line feed or an escape sequence in them must not forge lines or
// recolour a terminal that shows the log.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string out;
    append_log_escaped(out, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(out.data(), out.data() + out.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

}  // namespace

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
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%l%$ %*");
  logger->set_formatter(std::move(formatter));
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  return true;
}

}  // namespace zarv_base
