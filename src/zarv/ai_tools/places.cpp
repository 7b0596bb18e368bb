/*
 * Works out paths from the environment and probes the file system for them. The small folder
 * functions build on home and config_home, and config_path picks among them by agent id. which
 * walks the list from search_path and takes the first match, so the order in which that list is
 * built decides which copy of a program is found. Nothing is cached: each call reads the
 * environment and the disk again.
 */
#include "zarv/ai_tools/places.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "base/utf8.h"

namespace zarv::ai_tools {

fs::path home(const EnvGetter& env) { return fs::path(env("HOME").value_or("/")); }

fs::path config_home(const EnvGetter& env) {
  // An empty or relative value is ignored: with "cfg" the answer is home()/.config.
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return fs::path(*x);
  return home(env) / ".config";
}

fs::path claude_dir(const EnvGetter& env) {
  if (auto d = env("CLAUDE_CONFIG_DIR")) return fs::path(*d);
  return home(env) / ".claude";
}

fs::path codex_home(const EnvGetter& env) {
  if (auto d = env("CODEX_HOME")) return fs::path(*d);
  return home(env) / ".codex";
}

fs::path gemini_home(const EnvGetter& env) {
  if (auto d = env("GEMINI_CLI_HOME"); d && !d->empty()) return fs::path(*d);
  return home(env);
}

fs::path plugin_dir(const EnvGetter& env) { return claude_dir(env) / "skills" / "zarv"; }

fs::path claude_json(const EnvGetter& env) {
  // With the variable set, the file lies inside that folder; without it, the file lies beside
  // .claude, not in it.
  if (auto d = env("CLAUDE_CONFIG_DIR")) return fs::path(*d) / ".claude.json";
  return home(env) / ".claude.json";
}

// An id that matches none of the tests gets Zed's path, so a new agent in the table needs its own
// line here.
fs::path config_path(std::string_view id, const EnvGetter& env) {
  if (id == "claude-code") return plugin_dir(env);
  if (id == "codex") return codex_home(env) / "config.toml";
  if (id == "claude-desktop") return config_home(env) / "Claude" / "claude_desktop_config.json";
  if (id == "cursor") return home(env) / ".cursor" / "mcp.json";
  if (id == "vscode") return config_home(env) / "Code" / "User" / "mcp.json";
  if (id == "windsurf") return home(env) / ".codeium" / "windsurf" / "mcp_config.json";
  if (id == "gemini") return gemini_home(env) / ".gemini" / "settings.json";
  if (id == "opencode") {
    fs::path dir = config_home(env) / "opencode";
    struct stat st{};
    // The .jsonc file wins when both exist. When neither does, the .json path is returned, and
    // that is the file a first write would create.
    if (::stat((dir / "opencode.jsonc").c_str(), &st) == 0) return dir / "opencode.jsonc";
    return dir / "opencode.json";
  }
  return config_home(env) / "zed" / "settings.json";  // zed
}

std::vector<fs::path> search_path(const EnvGetter& env) {
  std::vector<fs::path> dirs;
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      size_t colon = rest.find(':');
      // "/a::/b" gives "/a", an empty path and "/b". For the last piece `colon` is npos, and
      // substr then takes all that is left.
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const fs::path h = home(env);
  for (const char* d : {".local/bin", ".npm-global/bin", ".bun/bin", ".opencode/bin", ".cargo/bin", ".volta/bin", "bin"})
    dirs.push_back(h / d);
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/home/linuxbrew/.linuxbrew/bin"}) dirs.emplace_back(d);
  const fs::path nvm = h / ".nvm" / "versions" / "node";
  // Without nvm the folder can't be opened and nothing is added. readdir gives no fixed order, so
  // which of several Node.js versions comes first is not defined.
  if (DIR* dir = ::opendir(nvm.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // Entries are added unchecked; for one without a bin folder, the stat in which fails and the
      // search goes on.
      dirs.push_back(nvm / n / "bin");
    }
    ::closedir(dir);
  }
  return dirs;
}

std::optional<fs::path> which(std::string_view name, const EnvGetter& env) {
  for (const fs::path& dir : search_path(env)) {
    fs::path candidate = dir / name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // Folders often have execute bits too, hence the test for a regular file. Any one of the
    // owner, group and other bits is enough; whether this user may run the file is not tested.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

zarv_base::Result<fs::path> me() {
  char buf[PATH_MAX];
  // /proc/self/exe is Linux's link to the running program. realpath needs a buffer of PATH_MAX
  // bytes.
  if (::realpath("/proc/self/exe", buf) == nullptr) return zarv_base::fail_errno(errno);
  return fs::path(buf);
}

std::vector<std::string> args(std::string_view principal) { return {"mcp", "--as", std::string(principal)}; }

bool present(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Unlike present, this answers false for a folder.
bool regular_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string display(const fs::path& path) { return zarv_base::lossy_utf8(path.native()); }

}  // namespace zarv::ai_tools
