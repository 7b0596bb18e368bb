#pragma once
// A session served in process over a transport the test plays (frames in, replies out),
// against a real daemon object. Its ports, when the test configures some, run an actor the
// test plays too, so that a port can be made to hold a person's input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/actor/actor.h"
#include "daemon/core/daemon.h"
#include "daemon/session/role.h"
#include "daemon/session/session.h"
#include "serial/device_source.h"
#include "store/port_log.h"

namespace session_rig {

// Shuts a test's daemon down on the test's io context, waiting at most 20 s for it.
inline void shut_down(boost::asio::io_context& io, zarv_daemon::daemon::Daemon::Shared daemon) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(
      io,
      [](zarv_daemon::daemon::Daemon::Shared d, std::shared_ptr<bool> done) -> boost::asio::awaitable<void> {
        co_await d->shutdown();
        *done = true;
      }(std::move(daemon), done),
      boost::asio::detached);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!*done && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv_daemon::Role;
using zarv_daemon::session::Link;
using zarv_daemon::session::Outbox;
using zarv_proto::Frame;
using zarv_proto::Reply;

// One data frame a session wrote: its position and length.
struct DataOut {
  uint64_t position = 0;
  size_t size = 0;
};

// What a session wrote: its replies, and where its data frames were.
class Recorded final : public Outbox {
 public:
  Recorded(std::shared_ptr<std::vector<Reply>> out, std::shared_ptr<std::vector<DataOut>> data)
      : out_(std::move(out)), data_(std::move(data)) {}
  asio::awaitable<zarv_base::Status> reply(const Reply& r) override {
    out_->push_back(r);
    co_return zarv_base::Status{};
  }
  asio::awaitable<zarv_base::Status> data(uint64_t position, std::string_view bytes) override {
    data_->push_back({position, bytes.size()});
    co_return zarv_base::Status{};
  }

 private:
  std::shared_ptr<std::vector<Reply>> out_;
  std::shared_ptr<std::vector<DataOut>> data_;
};

// One session under test: its frames, its client_gone watch and what it wrote.
struct Client {
  std::optional<zarv_rt::Bounded<Frame>::Sender> frames;
  zarv_rt::Watch<bool>::Sender gone;
  std::shared_ptr<std::vector<Reply>> written = std::make_shared<std::vector<Reply>>();
  std::shared_ptr<std::vector<DataOut>> data = std::make_shared<std::vector<DataOut>>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  // How the session ended (set with `ended`).
  std::shared_ptr<zarv_base::Status> result = std::make_shared<zarv_base::Status>();

  static std::pair<Client, Link> make(int pid, std::optional<std::vector<std::string>> ports = std::nullopt) {
    auto [ftx, frx] = zarv_rt::Bounded<Frame>::make(zarv_daemon::session::FRAME_QUEUE);
    auto [gtx, grx] = zarv_rt::Watch<bool>::make(false);
    Client c{std::move(ftx), std::move(gtx)};
    Link link{std::make_unique<Recorded>(c.written, c.data), {}, std::move(frx), std::move(grx), pid, std::move(ports)};
    return {std::move(c), std::move(link)};
  }
  void send(std::string json) { (void)frames->try_send(Frame{Frame::Json{std::move(json)}}); }
  void type(std::string bytes) { (void)frames->try_send(Frame{Frame::Data{0, std::move(bytes)}}); }
  // How many replies of kind R were written.
  template <class R>
  size_t count() const {
    size_t n = 0;
    for (const Reply& r : *written) n += std::holds_alternative<R>(r.value);
    return n;
  }
};

// A port's actor played by the test: always open, it acknowledges a stop at once and a
// person's input only while `holding` is off (held acknowledgements go out on release()).
// The test records output with record().
struct FakePort {
  FakePort(zarv_rt::Watch<zarv_daemon::actor::Status>::Sender s, zarv_store::PortLog l)
      : status(std::move(s)), log(std::move(l)) {}
  zarv_rt::Watch<zarv_daemon::actor::Status>::Sender status;
  zarv_store::PortLog log;
  bool holding = false;
  std::vector<std::string> typed;
  std::vector<zarv_daemon::actor::Ack::Sender> held;
  std::vector<std::shared_ptr<std::string>> held_refused;  // beside `held`

  // Appends `bytes` to the recording and publishes the new head.
  void record(std::string_view bytes) {
    ASSERT_TRUE(log.append(bytes, 1));
    zarv_daemon::actor::Status s;
    s.state = zarv_proto::PortState::Open{};
    s.head = log.cursor();
    status.send_replace(std::move(s));
  }
  // Takes the held input; `refused`: what the port tells the person of bytes it did not send.
  void release(const std::string& refused = "") {
    holding = false;
    for (auto& told : held_refused)
      if (told) *told = refused;
    for (auto& ack : held) ack.send(std::monostate{});
    held.clear();
    held_refused.clear();
  }
};

class SessionRig : public ::testing::Test {
 protected:
  // The configuration the daemon starts with (ports in it run FakePorts); empty: none.
  virtual std::string config() const { return ""; }
  // The daemon's clock; empty: the steady clock.
  virtual std::shared_ptr<zarv_rt::Clock> daemon_clock() const { return {}; }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zs" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sys/class/tty");
    fs::create_directories(dir_ / "dev");
    paths_ = zarv_proto::Paths::under(dir_ / "h");
    fs::create_directories(paths_.ports);
    if (auto text = config(); !text.empty()) std::ofstream(paths_.config) << text;
    auto source = std::make_shared<zarv_daemon::source::SysfsSource>(
        zarv_serial::discovery::Roots{(dir_ / "sys").string(), (dir_ / "dev").string()});
    auto spawner = [this](std::string name, zarv_store::PortLog log, zarv_daemon::config::PortSettings,
                          std::string) { return spawn_fake(std::move(name), std::move(log)); };
    auto d = zarv_daemon::daemon::Daemon::start(paths_, source, io_.get_executor(), pool_, spawner, daemon_clock());
    ASSERT_TRUE(d) << d.error().display();
    daemon_ = *d;
  }
  void TearDown() override {
    if (daemon_) shut_down(io_, daemon_);
    daemon_.reset();
    pool_.join();
    fs::remove_all(dir_);
  }

  Client start(Role role, int pid, std::optional<std::vector<std::string>> ports = std::nullopt,
               zarv_daemon::session::SessionDeps deps = {}) {
    auto [client, link] = Client::make(pid, std::move(ports));
    auto ended = client.ended;
    auto result = client.result;
    asio::co_spawn(
        io_,
        [](Link link, zarv_daemon::daemon::Daemon::Shared d, Role role, std::shared_ptr<bool> ended,
           std::shared_ptr<zarv_base::Status> result,
           zarv_daemon::session::SessionDeps deps) -> asio::awaitable<void> {
          *result = co_await zarv_daemon::session::session(std::move(link), std::move(d), role, std::move(deps));
          *ended = true;
        }(std::move(link), daemon_, role, ended, result, std::move(deps)),
        asio::detached);
    return std::move(client);
  }
  // Runs the io thread until `pred` holds (at most 20 s of real time by default: a loaded
  // machine is slow).
  template <class Pred>
  bool run_until(Pred pred, std::chrono::milliseconds within = 20s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!pred() && std::chrono::steady_clock::now() < end) io_.run_for(5ms);
    return pred();
  }
  bool revoked(const std::string& principal) { return daemon_->approvals()->is_revoked(principal); }

  fs::path dir_;
  zarv_proto::Paths paths_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  zarv_daemon::daemon::Daemon::Shared daemon_;
  std::map<std::string, std::shared_ptr<FakePort>> fakes_;

 private:
  zarv_daemon::daemon::link::Spawned spawn_fake(std::string name, zarv_store::PortLog log) {
    zarv_daemon::actor::Status open;
    open.state = zarv_proto::PortState::Open{};
    auto [stx, srx] = zarv_rt::Watch<zarv_daemon::actor::Status>::make(open);
    auto [tx, rx] = zarv_rt::Mailbox<zarv_daemon::actor::ActorMsg>::make();
    auto port = std::make_shared<FakePort>(std::move(stx), std::move(log));
    fakes_[name] = port;
    asio::co_spawn(
        io_,
        [](zarv_rt::Mailbox<zarv_daemon::actor::ActorMsg>::Receiver rx,
           std::shared_ptr<FakePort> port) -> asio::awaitable<void> {
          using zarv_daemon::actor::ActorMsg;
          while (auto m = co_await rx.recv()) {
            if (auto* in = std::get_if<ActorMsg::HumanInput>(&m->value)) {
              port->typed.push_back(in->bytes);
              if (port->holding) {
                port->held.push_back(std::move(in->done));
                port->held_refused.push_back(in->refused);
              } else {
                in->done.send(std::monostate{});
              }
            } else if (auto* stop = std::get_if<ActorMsg::Stop>(&m->value)) {
              stop->ack.send(std::monostate{});
              co_return;
            }
          }
        }(std::move(rx), port),
        asio::detached);
    return {std::move(tx), std::move(srx), nullptr};
  }
};

}  // namespace session_rig
