#include "daemon/http/tailscale.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarv_daemon::http {

namespace asio = boost::asio;

Vouching TailscaleView::get() const {
  std::lock_guard lock(mutex_);
  return vouching_;
}

void TailscaleView::set(Vouching vouching) {
  std::lock_guard lock(mutex_);
  vouching_ = std::move(vouching);
}

Vouching vouching(const std::optional<remote::TailscaleServe>& answer) {
  if (!answer || !answer->info.running || answer->forwarded || !answer->addresses || answer->addresses->empty())
    return {};
  return Vouching{answer->sites, *answer->addresses};
}

asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, uint16_t port, TailscaleProbe probe,
                                      std::chrono::milliseconds every) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    auto answer = co_await probe(port);
    view->set(vouching(answer));
    tick.expires_after(every);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace zarv_daemon::http
