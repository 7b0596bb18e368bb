/*
 * Admits or refuses writes per principal over a sliding window, keeping each admitted write until
 * it ages out. check() first drops expired writes, so the principal cap and both limits see
 * current entries only.
 */
#include "policy/rate.h"

#include "base/fmt.h"

namespace zarv_policy {

void RateLimiter::expire(Clock::time_point now) {
  if (!oldest_ || now - *oldest_ < WINDOW) return;
  oldest_.reset();
  for (auto it = writes_.begin(); it != writes_.end();) {
    auto& list = it->second;
    // Writes stamped after `now` have a negative age and stay.
    std::erase_if(list, [&](const Write& w) { return now - w.at >= WINDOW; });
    // Rebuilds the earliest time from the survivors; it stays unset if none remain.
    for (const auto& w : list)
      if (!oldest_ || w.at < *oldest_) oldest_ = w.at;
    if (list.empty()) it = writes_.erase(it);
    else ++it;
  }
}

std::optional<std::string> RateLimiter::check(Clock::time_point now, std::string_view principal, uint32_t bytes,
                                              uint32_t txn_per_min, uint32_t bytes_per_min) {
  expire(now);
  auto it = writes_.find(principal);
  if (it == writes_.end() && writes_.size() >= MAX_PRINCIPALS)
    return std::string("too many active principals; retry after the rate window expires");

  uint64_t count = 0, sum = 0;
  if (it != writes_.end()) {
    count = it->second.size();
    for (const auto& w : it->second) sum += w.bytes;
  }
  // A limit of 30 admits thirty writes and refuses the next; 0 refuses all.
  if (count >= txn_per_min) return fmt::format("more than {} writes in a minute", txn_per_min);
  // Summed in 64 bits, so it cannot wrap. Reaching the limit exactly is still admitted.
  if (sum + bytes > bytes_per_min) return fmt::format("more than {} bytes written in a minute", bytes_per_min);

  // Created only after both checks, so a refusal leaves no empty entry counting towards the cap.
  if (it == writes_.end()) it = writes_.emplace(std::string(principal), std::deque<Write>{}).first;
  it->second.push_back(Write{now, bytes});
  if (!oldest_ || now < *oldest_) oldest_ = now;
  return std::nullopt;
}

}  // namespace zarv_policy
