/*
 * Looks up and replaces header fields and builds the small responses that handlers share. Lookups
 * scan the list in order through iequals and return views into the stored strings, valid only
 * while those fields stay unchanged.
 */
#include "daemon/http/message.h"

namespace zarv_daemon::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded, whatever the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

std::optional<std::string_view> Headers::one(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) {
      // A second match ends the search with none, so repeated and absent look alike to the caller.
      if (found) return std::nullopt;
      found = v;
    }
  return found;
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
  // The old fields go first, so name must not be a view into one of them.
  std::erase_if(fields, [&](const auto& f) { return iequals(f.first, name); });
  fields.emplace_back(std::string(name), std::move(value));
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::string(TEXT_PLAIN));
  r.body = std::move(body);
  return r;
}

Response private_response(Response r) {
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace zarv_daemon::http
