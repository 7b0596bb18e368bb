#include "daemon/rfc2217/session.h"

#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/boost_error.h"
#include "base/overloaded.h"
#include "base/log.h"
#include "daemon/core/listeners.h"
#include "daemon/rfc2217/codec.h"
#include "daemon/rfc2217/lines.h"
#include "rt/bounded.h"
#include "rt/task.h"

namespace zarv_daemon::rfc2217 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_rfc2217::server::com_port_sb;
namespace ev = zarv_rfc2217::types;

namespace {

// What the client's reader hands the session: bytes, or (empty) the end of the stream, or an
// error.
struct ClientInput {
  std::string bytes;
  std::optional<zarv_base::Error> error;
};
using InputChannel = zarv_rt::Bounded<ClientInput>;

// The one reader of the client's stream, so that a wait that loses a race never loses bytes.
// It runs from the start of the session: when the client goes it closes the port's output
// channel at once, so the actor sees the borrower gone even while the session still waits on
// the actor (and a client reconnecting at once is not refused for its own old loan).
asio::awaitable<void> read_client(std::shared_ptr<tcp::socket> socket, InputChannel::Sender tx,
                                  std::shared_ptr<actor::LoanChannel::Receiver> output) {
  for (;;) {
    std::string buf(READ_CHUNK, '\0');
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    ClientInput in;
    if (ec && ec != asio::error::eof) {
      in.error = zarv_base::error_from(ec);
    } else if (!ec) {
      buf.resize(n);
      in.bytes = std::move(buf);
    }
    bool last = in.bytes.empty();
    if (last) output->close();
    if (!co_await tx.send(std::move(in)) || last) co_return;
  }
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string byte(uint8_t v) { return std::string(1, static_cast<char>(v)); }

bool settled(const actor::Status& s) {
  using PS = zarv_proto::PortState;
  return !std::holds_alternative<PS::Absent>(s.state.value) && !std::holds_alternative<PS::Idle>(s.state.value) &&
         !std::holds_alternative<PS::Opening>(s.state.value);
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// One connected client: the codec, the tracked line levels and speed, the held output.
class Session {
 public:
  Session(daemon::PortHandle port, PortStart start, std::shared_ptr<tcp::socket> socket, uint64_t id, Env env)
      : port_(std::move(port)),
        socket_(std::move(socket)),
        id_(id),
        env_(std::move(env)),
        lines_(start.bootloader),
        speed_(start.baud) {}

  asio::awaitable<Status> run(actor::LoanChannel::Receiver& output, InputChannel::Receiver& input) {
    std::string hello = server_.greeting();
    if (auto n = server_.notify_modemstate(MODEM_STATE)) hello += *n;
    if (auto st = co_await write(*socket_, hello, env_); !st) co_return st;

    for (;;) {
      std::variant<std::optional<std::string>, std::optional<ClientInput>> got;
      if (coin()) {
        got = co_await (output.recv() || input.recv());
      } else {
        auto r = co_await (input.recv() || output.recv());
        if (r.index() == 0)
          got.emplace<1>(std::get<0>(std::move(r)));
        else
          got.emplace<0>(std::get<1>(std::move(r)));
      }
      if (got.index() == 0) {
        auto& chunk = std::get<0>(got);
        if (!chunk) co_return Status{};  // the actor ended the loan
        if (auto st = co_await port_output(*chunk); !st) co_return st;
        continue;
      }
      auto& in = std::get<1>(got);
      if (!in || (!in->error && in->bytes.empty())) co_return Status{};
      if (in->error) co_return fail(std::move(*in->error));
      if (auto st = co_await client_input(in->bytes); !st) co_return st;
    }
  }

 private:
  asio::awaitable<Status> port_output(std::string& chunk) {
    if (suspended_) {
      // Held raw and framed once on resume; the bound keeps a client that never resumes from
      // holding unbounded memory.
      if (held_.size() + chunk.size() > SUSPENDED_MAX) co_return fail(ErrorKind::Other, std::string(SUSPENDED_OVERFLOW_TEXT));
      held_ += chunk;
      co_return Status{};
    }
    std::string framed = server_.encode_data(chunk);
    co_return co_await write(*socket_, framed, env_);
  }

  asio::awaitable<Status> client_input(std::string_view bytes) {
    auto fed = server_.feed(bytes);
    std::string answer = std::move(fed.reply);
    // Each event is handled completely, acknowledgement included, so that data and line
    // operations reach the device in the order the client sent them.
    for (auto& e : fed.events) {
      if (auto st = co_await handle(e, answer); !st) co_return st;
    }
    if (answer.empty()) co_return Status{};
    co_return co_await write(*socket_, answer, env_);
  }

  // One handler per event kind, so a kind the codec gains does not compile until it is handled.
  asio::awaitable<Status> handle(ev::Event& e, std::string& answer) {
    using ev::ComPort;
    auto reply = [&answer](ComPort command, std::string_view payload) {
      answer += com_port_sb(ev::server_code(command), payload);
    };
    auto handlers = zarv_base::overloaded{
        [this](ev::Data& d) { return write_data(std::move(d.bytes)); },
        [&](ev::Signature& s) -> asio::awaitable<Status> {
          if (s.text.empty()) reply(ComPort::SIGNATURE, SIGNATURE);
          co_return Status{};
        },
        [&](ev::SetBaudRate& b) -> asio::awaitable<Status> {
          if (b.rate != 0) {
            actor::ControlOp op = actor::ControlOp::SetSpeed{b.rate};
            auto applied = co_await control(port_, std::move(op), id_, env_);
            if (!applied) co_return fail(std::move(applied.error()));
            // A speed the device refused is answered with the speed still in force, so the
            // client does not talk at a speed the device is not running at.
            if (*applied) speed_ = b.rate;
          }
          reply(ComPort::SET_BAUDRATE, be32(speed_));
          co_return Status{};
        },
        [&](ev::SetDataSize&) -> asio::awaitable<Status> {
          reply(ComPort::SET_DATASIZE, byte(8));
          co_return Status{};
        },
        [&](ev::SetParity&) -> asio::awaitable<Status> {
          reply(ComPort::SET_PARITY, byte(1));
          co_return Status{};
        },
        [&](ev::SetStopSize&) -> asio::awaitable<Status> {
          reply(ComPort::SET_STOPSIZE, byte(1));
          co_return Status{};
        },
        [&](ev::SetControl& c) -> asio::awaitable<Status> {
          if (auto st = co_await set_control(c.value); !st) co_return st;
          reply(ComPort::SET_CONTROL, byte(control_answer(c.value, c.raw, lines_)));
          co_return Status{};
        },
        [&](ev::PurgeData& p) -> asio::awaitable<Status> {
          bool input = p.which == ev::Purge::Receive || p.which == ev::Purge::Both;
          bool output = p.which == ev::Purge::Transmit || p.which == ev::Purge::Both;
          actor::ControlOp op = actor::ControlOp::Purge{input, output};
          auto r = co_await control(port_, std::move(op), id_, env_);
          if (!r) co_return fail(std::move(r.error()));
          reply(ComPort::PURGE_DATA, byte(static_cast<uint8_t>(p.which) + 1));
          co_return Status{};
        },
        [this](ev::FlowControlSuspend&) -> asio::awaitable<Status> {
          suspended_ = true;
          co_return Status{};
        },
        [&](ev::FlowControlResume&) -> asio::awaitable<Status> {
          suspended_ = false;
          if (!held_.empty()) {
            answer += server_.encode_data(held_);
            std::string().swap(held_);
          }
          co_return Status{};
        },
        [&](ev::SetLinestateMask& m) -> asio::awaitable<Status> {
          linestate_mask_ = m.mask;
          reply(ComPort::SET_LINESTATE_MASK, byte(m.mask));
          co_return Status{};
        },
        [&](ev::SetModemstateMask& m) -> asio::awaitable<Status> {
          modemstate_mask_ = m.mask;
          reply(ComPort::SET_MODEMSTATE_MASK, byte(m.mask));
          co_return Status{};
        },
        [&](ev::NotifyLinestate&) -> asio::awaitable<Status> {
          if (linestate_mask_ != 0) reply(ComPort::NOTIFY_LINESTATE, byte(LINE_STATE & linestate_mask_));
          co_return Status{};
        },
        [&](ev::NotifyModemstate&) -> asio::awaitable<Status> {
          if (modemstate_mask_ != 0) reply(ComPort::NOTIFY_MODEMSTATE, byte(MODEM_STATE & modemstate_mask_));
          co_return Status{};
        },
    };
    // The handlers live in this frame until the chosen one has finished.
    co_return co_await std::visit(handlers, e);
  }

  asio::awaitable<Status> write_data(std::string bytes) {
    auto [done, acked] = actor::Ack::make();
    if (!port_.tx.send(actor::ActorMsg::LoanWrite{std::move(bytes), id_, std::move(done)}))
      co_return fail(ErrorKind::Other, std::string(PORT_STOPPED_TEXT));
    auto r = co_await acknowledged<std::monostate>(acked, env_);
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
  }

  asio::awaitable<Status> set_control(Control c) {
    std::optional<actor::ControlOp> op;
    switch (c) {
      case Control::BreakOn: op = actor::ControlOp::Break{true}; break;
      case Control::BreakOff: op = actor::ControlOp::Break{false}; break;
      case Control::DtrOn:
      case Control::DtrOff:
      case Control::RtsOn:
      case Control::RtsOff: {
        actor::Instant t = env_.clock->now();
        LineAction a = lines_.command(c, t);
        if (auto* l = std::get_if<actor::ControlOp::Lines>(&a)) {
          op = *l;
        } else if (std::holds_alternative<EnterBootloader>(a)) {
          actor::ControlOp entry = bootloader_entry();
          auto r = co_await control(port_, std::move(entry), id_, env_);
          if (!r) co_return fail(std::move(r.error()));
          lines_.entered(t, env_.limits.quiet);
        }
        break;
      }
      default: break;
    }
    if (!op) co_return Status{};
    auto r = co_await control(port_, std::move(*op), id_, env_);
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
  }

  daemon::PortHandle port_;
  std::shared_ptr<tcp::socket> socket_;
  uint64_t id_;
  Env env_;
  zarv_rfc2217::server::Server server_;
  LineLevels lines_;
  uint32_t speed_;
  bool suspended_ = false;
  std::string held_;
  // The masks as of the event being handled: the codec's own copies already hold the last
  // values of the whole chunk, which would answer a poll with a mask sent after it.
  uint8_t linestate_mask_ = server_.linestate_mask();
  uint8_t modemstate_mask_ = server_.modemstate_mask();
};

}  // namespace

std::string borrower(const tcp::endpoint& peer) {
  return "rfc2217 client " + daemon::socket_address(peer.address().to_string(), peer.port());
}

template <class T>
asio::awaitable<Result<T>> acknowledged(typename zarv_rt::Oneshot<T>::Receiver& rx, const Env& env) {
  actor::Instant deadline = env.clock->now() + env.limits.ack;
  auto r = co_await (rx.recv() || env.clock->sleep_until(deadline));
  if (r.index() == 1) co_return fail(ErrorKind::TimedOut, std::string(ACK_TIMEOUT_TEXT));
  auto& v = std::get<0>(r);
  if (!v) co_return fail(ErrorKind::Other, std::string(ACK_DROPPED_TEXT));
  co_return std::move(*v);
}
template asio::awaitable<Result<std::monostate>> acknowledged<std::monostate>(zarv_rt::Oneshot<std::monostate>::Receiver&,
                                                                              const Env&);
template asio::awaitable<Result<bool>> acknowledged<bool>(zarv_rt::Oneshot<bool>::Receiver&, const Env&);

asio::awaitable<Result<bool>> control(const daemon::PortHandle& port, actor::ControlOp op, uint64_t id,
                                      const Env& env) {
  auto [done, acked] = actor::ControlAck::make();
  actor::Mailbox::Sender tx = port.tx;
  if (!tx.send(actor::ActorMsg::LoanControl{std::move(op), id, std::move(done)}))
    co_return fail(ErrorKind::Other, std::string(PORT_STOPPED_TEXT));
  co_return co_await acknowledged<bool>(acked, env);
}

asio::awaitable<Status> write(tcp::socket& socket, std::string_view bytes, const Env& env) {
  actor::Instant deadline = env.clock->now() + env.limits.write;
  auto r = co_await (asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                       asio::as_tuple(asio::use_awaitable)) ||
                     env.clock->sleep_until(deadline));
  if (r.index() == 1) co_return fail(ErrorKind::TimedOut, std::string(WRITE_TIMEOUT_TEXT));
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return fail(zarv_base::error_from(ec));
  co_return Status{};
}

asio::awaitable<Status> serve_port(daemon::PortHandle port, PortStart start, tcp::socket socket, tcp::endpoint peer,
                                   Env env) {
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  // The connection closes however the session ends, also when its task is aborted.
  struct Closer {
    std::shared_ptr<tcp::socket> s;
    ~Closer() {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  } closer{shared};

  (void)port.tx.send(actor::ActorMsg::Start{});
  {
    // Give a device that is being opened a moment, so that the lend is not refused for a
    // port that is about to be open.
    auto status = port.status;
    actor::Instant deadline = env.clock->now() + env.limits.status;
    while (!settled(status.borrow())) {
      auto r = co_await (status.changed() || env.clock->sleep_until(deadline));
      if (r.index() == 1 || !std::get<0>(r)) break;
    }
  }

  auto [data, out] = actor::LoanChannel::make(OUTPUT_CHUNKS);
  auto output = std::make_shared<actor::LoanChannel::Receiver>(std::move(out));
  auto [in_tx, input] = InputChannel::make(1);
  auto ex = co_await asio::this_coro::executor;
  zarv_rt::TaskHandle reader = zarv_rt::spawn(ex, read_client(shared, std::move(in_tx), output), "rfc2217 reader");
  std::optional<Lend> lend;
  bool lent = false;
  {
    auto [reply, answer] = actor::LendReply::make();
    std::string label = borrower(peer);
    if (!port.tx.send(actor::ActorMsg::LendChannel{label, std::move(data), std::move(reply)})) co_return Status{};
    actor::Instant deadline = env.clock->now() + env.limits.lend;
    auto r = co_await (answer.recv() || env.clock->sleep_until(deadline));
    // An answer that came as the time ran out is taken too, so that its loan ends with the
    // refused session.
    std::optional<actor::LendOutcome> outcome = r.index() == 0 ? std::move(std::get<0>(r)) : answer.try_recv();
    if (outcome && *outcome) lend.emplace(port.tx, **outcome);
    lent = r.index() == 0 && lend.has_value();
  }  // a later answer finds nobody waiting for it, which the actor takes as the loan's return
  // The actor's reason stays private: the client only learns that it cannot have the port.
  if (!lent) co_return co_await write(*shared, REFUSAL, env);
  std::string peer_text = daemon::socket_address(peer.address().to_string(), peer.port());
  spdlog::info("rfc2217 client connected port={} peer={}", port.name, peer_text);

  Session session(port, start, shared, lend->id(), env);
  co_return co_await session.run(*output, input);
}

asio::awaitable<Status> serve(std::shared_ptr<daemon::Daemon> d, std::string name, tcp::socket socket,
                              tcp::endpoint peer, Env env) {
  auto found = d->resolve(name, false);
  if (!found) co_return Status{};  // closed with nothing sent
  PortStart start;
  if (auto s = d->settings(found->handle.name)) {
    start.baud = s->baud;
    start.bootloader = s->bootloader.has_value();
  }
  daemon::PortHandle handle = found->handle;
  co_return co_await serve_port(std::move(handle), start, std::move(socket), peer, std::move(env));
}

}  // namespace zarv_daemon::rfc2217
