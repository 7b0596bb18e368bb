#include "policy/pattern_cache.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "policy/policy.h"

namespace zarv_policy {
namespace {

struct Cache {
  std::mutex mu;
  // Weak: an expression lives exactly as long as some policy holds it.
  std::unordered_map<std::string, std::weak_ptr<const re2::RE2>> entries;
  size_t sweep_at = 64;  // size at which expired entries are dropped next
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: policies may outlive static teardown
  return *c;
}

}  // namespace

zarv_base::Result<zarv_base::Regex> shared_rule_pattern(std::string_view pattern) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  std::string key(pattern);
  if (auto it = c.entries.find(key); it != c.entries.end()) {
    if (auto re = it->second.lock()) return zarv_base::Regex(std::move(re));
  }
  auto re = zarv_base::compile_regex(pattern, {.max_mem = RULE_PATTERN_MAX_MEM});
  if (!re) return re;
  if (c.entries.size() >= c.sweep_at) {
    std::erase_if(c.entries, [](const auto& e) { return e.second.expired(); });
    c.sweep_at = std::max<size_t>(64, 2 * c.entries.size());
  }
  c.entries[std::move(key)] = *re;
  return re;
}

size_t shared_rule_patterns_alive() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  size_t n = 0;
  for (const auto& e : c.entries) n += e.second.expired() ? 0 : 1;
  return n;
}

}  // namespace zarv_policy
