// Placeholder task body until the actor proper lands: acknowledges Stop and drops the rest.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "daemon/actor/actor.h"

namespace zarv_daemon::actor {
namespace asio = boost::asio;

// The last branch takes every kind not named above it, so a secret's text never leaves through
// here. The result goes into notices and the journal. A reset has no payload and gives an empty
// string.
std::string TxnKind::payload() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Exec>) return k.command;
        else if constexpr (std::is_same_v<K, Send>) return k.text;
        else if constexpr (std::is_same_v<K, Reset>) return {};
        else return "(hidden)";
      },
      value);
}

// A send brings its own word in `input_kind`; the other kinds have fixed ones.
std::string TxnKind::word() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Exec>) return "exec";
        else if constexpr (std::is_same_v<K, Send>) return std::string(k.input_kind);
        else if constexpr (std::is_same_v<K, Reset>) return k.bootloader ? "bootloader" : "reset";
        else return "secret";
      },
      value);
}

namespace {
// The unnamed parameter keeps the status sender alive in the coroutine for as long as the task
// runs. The loop ends at Stop, after acknowledging it, or when recv() yields no message.
asio::awaitable<void> stub_run(Mailbox::Receiver rx, std::shared_ptr<StatusWatch::Sender>) {
  while (auto m = co_await rx.recv()) {
    if (auto* s = std::get_if<ActorMsg::Stop>(&m->value)) {
      s->ack.send(std::monostate{});
      co_return;
    }
  }
}
}  // namespace

// The first status takes only its label, log cursor and baud rate from the arguments. The log is
// not passed on to the task.
Spawned spawn(std::string name, zarv_store::PortLog log, config::PortSettings settings, std::string label,
              Deps deps) {
  (void)name;
  Status first;
  first.label = std::move(label);
  first.head = log.cursor();
  first.baud = settings.baud;
  auto [stx, srx] = StatusWatch::make(std::move(first));
  auto [tx, rx] = Mailbox::make();
  auto holder = std::make_shared<StatusWatch::Sender>(std::move(stx));
  auto task = zarv_rt::spawn(deps.io, stub_run(std::move(rx), holder), "port actor");
  return Spawned{std::move(tx), std::move(srx), std::move(task)};
}

asio::awaitable<bool> stop(Mailbox::Sender tx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // True means the acknowledgement came within the limit. A mailbox that refuses the message gives
  // false at once. Otherwise index 0 says that recv() finished before the timer, and has_value()
  // that it brought a real acknowledgement.
  auto [ack, acked] = Ack::make();
  if (!tx.send(ActorMsg::Stop{std::move(ack)})) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (acked.recv() || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

}  // namespace zarv_daemon::actor
