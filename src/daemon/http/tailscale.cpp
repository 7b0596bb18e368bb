#include "daemon/http/tailscale.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarv_daemon::http {

namespace asio = boost::asio;

std::vector<remote::ServeSite> TailscaleView::sites() const {
  std::lock_guard lock(mutex_);
  return sites_;
}

void TailscaleView::set(std::vector<remote::ServeSite> sites) {
  std::lock_guard lock(mutex_);
  sites_ = std::move(sites);
}

std::vector<remote::ServeSite> vouching_sites(const std::optional<remote::TailscaleServe>& answer) {
  if (!answer || !answer->info.running) return {};
  return answer->sites;
}

asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, uint16_t port, TailscaleProbe probe,
                                      std::chrono::milliseconds every) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    auto answer = co_await probe(port);
    view->set(vouching_sites(answer));
    tick.expires_after(every);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace zarv_daemon::http
