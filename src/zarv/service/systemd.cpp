/*
 * Locates the daemon's user unit and runs systemctl on it, turning a finished run's captured error
 * output into one line for messages.
 */
#include "zarv/service/systemd.h"

#include <sys/stat.h>

#include "base/utf8.h"

namespace zarv::service {

using zarv_base::Result;

std::filesystem::path unit_file(const zarv_base::EnvGetter& env) {
  return zarv_proto::join_path(zarv_proto::user_unit_dir(env), UNIT_NAME);
}

bool unit_installed(const zarv_proto::Paths& paths, const zarv_base::EnvGetter& env) {
  if (!zarv_proto::default_home(paths.home, env)) return false;
  struct stat st{};
  // Follows symlinks, so a dangling link counts as not installed, as does any other stat failure.
  return ::stat(unit_file(env).c_str(), &st) == 0;
}

boost::asio::awaitable<Result<zarv_rt::ProcessOutput>> systemctl(std::vector<std::string> args) {
  zarv_rt::SpawnOptions o;
  o.argv = {"systemctl", "--user"};
  // Each argument stays its own argv element, so spaces in one never split it.
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  zarv_rt::RunOptions r;
  r.max_output = 64 * 1024;
  co_return co_await zarv_rt::run_process(std::move(o), r);
}

std::string first_line(const zarv_rt::ProcessOutput& out) {
  std::string text = zarv_base::lossy_utf8(out.err);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(zarv_base::trim(std::string_view(text).substr(start, end - start)));
    // Blank lines are skipped: "\n  Failed\n" gives "Failed". Only wholly blank output reaches the
    // status text below.
    if (!line.empty()) return line;
    start = end + 1;
  }
  return out.status.describe();
}

}  // namespace zarv::service
