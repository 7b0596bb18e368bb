#include "daemon/approvals/secret.h"

#include <string.h>

#include <algorithm>

namespace zarv_daemon::approvals {

void wipe(std::string& s) {
  // Growing to the capacity makes every byte of the buffer addressable.
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

void SecretText::strip_line_breaks() {
  auto end = std::remove_if(text_.begin(), text_.end(), [](char c) { return c == '\r' || c == '\n'; });
  // The bytes past the new end still hold parts of the secret.
  std::fill(end, text_.end(), '\0');
  text_.erase(end, text_.end());
}

std::string SecretText::take() && {
  std::string out = text_;
  wipe(text_);
  return out;
}

}  // namespace zarv_daemon::approvals
