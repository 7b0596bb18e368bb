#pragma once
// A session under test: the port actor is played by the test (it records what the session
// asks and answers as each case wants), the client is a loopback TCP socket, and time is a
// clock the test moves forward.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/actor/actor.h"
#include "daemon/core/daemon.h"
#include "daemon/rfc2217/codec.h"
#include "daemon/rfc2217/lines.h"
#include "daemon/rfc2217/session.h"
#include "rt/task.h"
#include "support/test_clock.h"

namespace rfc2217_session_test {

namespace asio = boost::asio;
namespace act = zarv_daemon::actor;
namespace rs = zarv_daemon::rfc2217;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using act::ActorMsg;

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every 5 ms for at most `limit` of real time (generous: a loaded machine is slow).
template <class Pred>
asio::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = 30000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await pause(5ms);
  }
  co_return true;
}

// The steady clock plus an offset the test moves; every sleeper looks again on a move.
using ManualClock = zarv_test::TestClock;

// How the played actor answers a request.
enum class Answer { Ok, Refuse, Drop, Hold };

// The port actor as the test plays it.
struct FakeActor {
  Answer lend = Answer::Ok;
  Answer ack = Answer::Ok;   // writes and operations
  bool speed_applied = true;  // the device takes a new speed

  std::vector<std::string> kinds;  // "start", "lend", "write", "control", "end", in order
  std::vector<act::ControlOp> ops;
  std::string written;
  std::string borrower;
  uint64_t next_id = 41;  // the ids this actor gives its loans
  uint64_t lend_id = 0;   // of the last loan it granted
  std::vector<uint64_t> ended;
  std::vector<uint64_t> loan_ids;  // named by the writes and operations, in order
  std::optional<act::LoanChannel::Sender> output;
  std::vector<act::LendReply::Sender> held_lends;
  std::vector<act::Ack::Sender> held_writes;
  std::vector<act::ControlAck::Sender> held_controls;

  std::vector<std::string> control_kinds() const {
    std::vector<std::string> out;
    for (const auto& op : ops) {
      std::visit(
          [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, act::ControlOp::SetSpeed>) out.push_back("speed " + std::to_string(o.baud));
            if constexpr (std::is_same_v<T, act::ControlOp::Break>) out.push_back(o.on ? "break on" : "break off");
            if constexpr (std::is_same_v<T, act::ControlOp::Purge>)
              out.push_back(std::string("purge") + (o.input ? " in" : "") + (o.output ? " out" : ""));
            if constexpr (std::is_same_v<T, act::ControlOp::Sequence>) out.push_back("sequence");
            if constexpr (std::is_same_v<T, act::ControlOp::Lines>) {
              auto level = [](std::optional<bool> v) { return v ? (*v ? "on" : "off") : "keep"; };
              out.push_back(std::string("lines dtr ") + level(o.dtr) + " rts " + level(o.rts));
            }
          },
          op.value);
    }
    return out;
  }

  void on(ActorMsg& m) {
    if (std::holds_alternative<ActorMsg::Start>(m.value)) {
      kinds.push_back("start");
    } else if (auto* l = std::get_if<ActorMsg::LendChannel>(&m.value)) {
      kinds.push_back("lend");
      borrower = l->borrower;
      if (lend == Answer::Ok) {
        output.emplace(std::move(l->data));
        lend_id = next_id++;
        l->reply.send(lend_id);
      } else if (lend == Answer::Refuse) {
        l->reply.send(std::unexpected(std::string("the port is not open")));
      } else if (lend == Answer::Hold) {
        held_lends.push_back(std::move(l->reply));
      }
    } else if (auto* w = std::get_if<ActorMsg::LoanWrite>(&m.value)) {
      kinds.push_back("write");
      loan_ids.push_back(w->id);
      written += w->bytes;
      if (ack == Answer::Ok) w->done.send(std::monostate{});
      if (ack == Answer::Hold) held_writes.push_back(std::move(w->done));
    } else if (auto* c = std::get_if<ActorMsg::LoanControl>(&m.value)) {
      kinds.push_back("control");
      loan_ids.push_back(c->id);
      bool applied = !std::holds_alternative<act::ControlOp::SetSpeed>(c->op.value) || speed_applied;
      ops.push_back(std::move(c->op));
      if (ack == Answer::Ok) c->done.send(applied);
      if (ack == Answer::Hold) held_controls.push_back(std::move(c->done));
    } else if (auto* e = std::get_if<ActorMsg::EndLoan>(&m.value)) {
      kinds.push_back("end");
      ended.push_back(e->id);
      output.reset();
    }
  }
};

inline asio::awaitable<void> play(FakeActor* actor, act::Mailbox::Receiver rx) {
  while (auto m = co_await rx.recv()) actor->on(*m);
}

inline asio::awaitable<void> run_session(zarv_daemon::daemon::PortHandle port, rs::PortStart start,
                                         tcp::socket socket, tcp::endpoint peer, rs::Env env,
                                         std::optional<zarv_base::Status>* result) {
  *result = co_await rs::serve_port(std::move(port), start, std::move(socket), peer, std::move(env));
}

inline act::Status status_in(zarv_proto::PortState state) {
  act::Status s;
  s.state = std::move(state);
  return s;
}

struct Rig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeActor actor;
  act::StatusWatch::Sender status;
  std::optional<act::Mailbox::Receiver> actor_rx;  // until the played actor takes it
  zarv_daemon::daemon::PortHandle port;
  zarv_rt::TaskHandle actor_task;
  zarv_rt::TaskHandle session_task;
  std::optional<zarv_base::Status> result;  // once the session has ended
  tcp::socket client{io};
  std::string received;  // what the client has read and the test not yet taken
  bool closed = false;   // the client read the end of the stream (or an error)
  zarv_rt::TaskHandle client_reader;

  explicit Rig(zarv_proto::PortState state = zarv_proto::PortState::Open{})
      : status(act::StatusWatch::make(status_in(state)).first), port(make_port()) {
    actor_task = zarv_rt::spawn(io.get_executor(), play(&actor, std::move(*actor_rx)), "played actor");
  }

  zarv_daemon::daemon::PortHandle make_port() {
    auto [tx, rx] = act::Mailbox::make();
    actor_rx.emplace(std::move(rx));
    return zarv_daemon::daemon::PortHandle{"board", std::move(tx), status.subscribe(), {},
                                           std::make_shared<std::atomic<uint32_t>>(0), true, nullptr};
  }

  rs::Env env() const { return rs::Env{clock, rs::Limits{}}; }

  // Connects the client and starts the session on the accepted end.
  asio::awaitable<void> connect(rs::PortStart start = {}) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    tcp::endpoint peer = server.remote_endpoint();
    session_task = zarv_rt::spawn(io.get_executor(),
                                  run_session(port, start, std::move(server), peer, env(), &result), "session");
    client_reader = zarv_rt::spawn(io.get_executor(), read_client(this), "client reader");
  }

  // The client's one reader: everything arriving goes to `received`.
  static asio::awaitable<void> read_client(Rig* rig) {
    for (;;) {
      char buf[65536];
      auto [ec, got] = co_await rig->client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        rig->closed = true;
        co_return;
      }
      rig->received.append(buf, got);
    }
  }

  // Waits until `n` bytes in total have arrived (or the connection ended, or 30 s passed).
  asio::awaitable<std::string> read(size_t n) {
    auto enough = [this, n] { return received.size() >= n || closed; };
    co_await until(enough);
    co_return received;
  }
  // Takes `n` bytes of what the client received.
  asio::awaitable<std::string> take(size_t n) {
    co_await read(n);
    std::string out = received.substr(0, n);
    received.erase(0, std::min(n, received.size()));
    co_return out;
  }
  // Waits until the server has closed; true when it did within 30 s.
  asio::awaitable<bool> read_to_end() {
    auto done = [this] { return closed; };
    co_return co_await until(done);
  }
  asio::awaitable<void> send(const std::string& bytes) {
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<bool> ended() {
    auto done = [this] { return result.has_value(); };
    co_return co_await until(done);
  }
  // Ends what is still running so that the io_context runs dry.
  asio::awaitable<void> finish() {
    client_reader.abort();
    co_await client_reader.join();
    boost::system::error_code ec;
    client.close(ec);
    session_task.abort();
    co_await session_task.join();
    actor_task.abort();
    co_await actor_task.join();
  }
};

// Runs a coroutine test body on the rig's io_context.
inline void run(Rig& rig, std::function<asio::awaitable<void>()> body) {
  bool finished = false;
  asio::co_spawn(rig.io, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "test body threw: " << x.what();
      }
    }
  });
  rig.io.run_for(60s);
  EXPECT_TRUE(finished);
}

// Bytes from numbers.
inline std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}
// A COM-PORT subnegotiation (the client's commands and the server's answers alike).
inline std::string sb(int code, const std::string& payload = {}) {
  return zarv_rfc2217::server::com_port_sb(static_cast<uint8_t>(code), payload);
}
inline std::string be32(uint32_t v) {
  return B({int(v >> 24) & 255, int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255});
}

// What every lent client receives first: the negotiation offers and the modem state.
inline const std::string GREETING = B({255, 251, 44, 255, 253, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}) +
                                    sb(107, B({176}));

}  // namespace rfc2217_session_test
