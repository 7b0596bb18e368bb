/*
 * Masks text in place, running each expression over it in turn and skipping null ones.
 */
#include "config/redact.h"

#include <re2/re2.h>

namespace zarv_daemon::config {

void mask(std::string& text, const std::vector<zarv_base::Regex>& exprs) {
  const re2::StringPiece replacement(REDACTED.data(), REDACTED.size());
  for (const auto& re : exprs)
    if (re) re2::RE2::GlobalReplace(&text, *re, replacement);
}

}  // namespace zarv_daemon::config
