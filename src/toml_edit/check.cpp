// Whole-text checks with the TOML reader, kept in one file so that only it pays for
// toml++'s headers.
#include <toml++/toml.h>

#include "toml_edit/document.h"

namespace zarv_daemon::toml_edit {

zarv_base::Status check_toml(std::string_view text) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return zarv_base::fail(zarv_base::ErrorKind::InvalidData,
                           std::string(e.description()) + " at line " + std::to_string(at.line) + ", column " +
                               std::to_string(at.column));
  }
  return {};
}

}  // namespace zarv_daemon::toml_edit
