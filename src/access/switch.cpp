/*
 * Looks the marker up afresh on every call and keeps no state, so creating or removing the file
 * counts from the next check.
 */
#include "access/switch.h"

#include <sys/stat.h>

namespace zarv_daemon::remote {

std::filesystem::path marker_path(const zarv_proto::Paths& paths) {
  return zarv_proto::join_path(paths.home, "remote-disabled");
}

bool switched_off(const zarv_proto::Paths& paths) {
  struct stat st{};
  return ::stat(marker_path(paths).c_str(), &st) == 0;
}

bool installed(const zarv_proto::Paths& paths, const zarv_base::EnvGetter& env) {
  return env("HOME").has_value() && zarv_proto::default_home(paths.home, env);
}

}  // namespace zarv_daemon::remote
