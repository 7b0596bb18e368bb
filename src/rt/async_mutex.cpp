#include "rt/async_mutex.h"

namespace zarv_rt {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The semaphore is never closed, so a permit always comes (or the wait is cancelled).
  auto p = co_await sem_.acquire(1);
  co_return Guard(std::move(*p));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto p = sem_.try_acquire(1);
  if (!p) return std::nullopt;
  return Guard(std::move(*p));
}

}  // namespace zarv_rt
