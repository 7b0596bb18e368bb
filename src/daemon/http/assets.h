#pragma once
// The console page and the terminal emulator's files, built into the program.
#include <span>
#include <string_view>
#include <utility>

namespace zarv_daemon::http {

namespace embedded {
extern const std::string_view INDEX_HTML;
// The page's own style sheets and script modules: file name and bytes, in name order.
extern const std::span<const std::pair<std::string_view, std::string_view>> PAGE_FILES;
extern const std::string_view XTERM_JS;
extern const std::string_view ADDON_FIT_JS;
extern const std::string_view XTERM_CSS;
}  // namespace embedded

struct Asset {
  std::string_view body;
  std::string_view content_type;
  std::string_view cache_control;
};

// The file served at /assets/{name}: exact, case-sensitive names only.
const Asset* find_asset(std::string_view name);

}  // namespace zarv_daemon::http
