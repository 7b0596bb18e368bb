// The port actor against real pseudo-terminals: opening, recording, retries, busy and hung
// devices, people's input, transactions, loans and the floor.
#include <cstdio>
#include <atomic>
#include <csignal>
#include <random>
#include <regex>
#include <thread>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

#include <spdlog/sinks/ostream_sink.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/log.h"
#include "proto/json.h"
#include "fixtures/board_sim.h"
#include "harness.h"
#include "serial/device_source.h"

namespace actor_test {
namespace {

using PS = zarv_proto::PortState;
using zarv_daemon::actor::Ack;
using zarv_daemon::actor::LendReply;
using zarv_daemon::actor::OutcomeReply;
using zarv_daemon::actor::TxnKind;
using zarv_daemon::actor::TxnReply;
using zarv_daemon::actor::TxnRequest;
using zarv_proto::control::Context;
using zarv_proto::control::Mode;
using zarv_proto::control::TxnResult;
using zarv_proto::control::TxnStatus;

std::unique_ptr<TxnRequest> request(TxnKind kind, TxnReply::Sender reply, bool agent = false,
                                    std::optional<uint64_t> generation = std::nullopt) {
  auto r = std::make_unique<TxnRequest>(TxnRequest{generation, agent ? "claude#7" : "human",
                                                   agent ? "allow" : "human", std::move(kind), std::move(reply),
                                                   agent, !agent, nullptr});
  return r;
}

TEST(ActorDevice, BoardOutputFromTheFakeTreeIsRecordedAndMovesTheHead) {
  zarv_fixtures::FakeTree tree;
  Harness h;
  zarv_fixtures::BoardSim board({"--fake-root", tree.root(), "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001",
                                 "--serial", "A5069RR4", "--start", "shell", "--line-delay", "0", "--wait-open"});
  ASSERT_TRUE(board.ok());
  zarv_daemon::source::SysfsSource source(zarv_serial::discovery::Roots{tree.sys(), tree.dev()});
  auto nodes = source.enumerate();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    auto node = std::make_unique<zarv_serial::discovery::SerialNode>((*nodes)[0]);
    std::string callout = node->callout;
    ActorMsg::Device d{std::move(node), std::nullopt};
    h.send(std::move(d));
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    EXPECT_TRUE(h.status().label.ends_with(" · serial A5069RR4")) << h.status().label;
    EXPECT_EQ(h.status().device, callout);
    EXPECT_TRUE(h.has_event("open", callout + " @ 115200"));
    // The simulator greets with a prompt once the device is open; ask for more.
    auto [done, acked] = Ack::make();
    h.send(ActorMsg::HumanInput{"uname\r", std::move(done)});
    auto a = co_await acked.recv();
    EXPECT_TRUE(a);
    EXPECT_TRUE(co_await until([&] { return h.recorded().find("Linux") != std::string::npos; }));
    EXPECT_EQ(h.status().head, h.recorded().size());
    EXPECT_TRUE(co_await until([&] { return h.status().context == Context::Linux; }));
    EXPECT_TRUE(h.has_event("human", "uname"));
    EXPECT_TRUE(co_await h.stop());
    EXPECT_TRUE(h.has_event("closed", "daemon stopping"));
  });
}

TEST(ActorDevice, ClosingTheBoardSideMakesThePortAbsentAndItIsRetried) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    write_all(board.master(), "hello\r\n");
    EXPECT_TRUE(co_await until([&] { return h.status().head == 7; }));
    EXPECT_EQ(h.recorded(), "hello\r\n");
    uint64_t generation = h.status().generation;

    board.pty.reset();  // the board side goes away
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Absent>(); }));
    bool gone = false;
    for (const auto& e : h.events())
      if (e.kind == "absent" && e.detail && e.detail->starts_with("device gone (")) gone = true;
    EXPECT_TRUE(gone);
    EXPECT_TRUE(h.has_event("closed"));
    EXPECT_GT(h.status().generation, generation);

    // A new board behind the same node: the 500 ms retry finds it.
    board.pty = std::make_unique<zarv_fixtures::Pty>();
    board.relink();
    h.clock->advance(500ms);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }, 400ms));
  });
}

// A device behind a pipe: the test writes the board's side, and closing it ends the device's
// output with an end of file right after the last byte.
struct PipeDevice {
  int read_end = -1, write_end = -1;
  PipeDevice() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
      ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
    }
  }
  ~PipeDevice() {
    close_board();
    if (read_end >= 0) ::close(read_end);
  }
  void close_board() {
    if (write_end >= 0) ::close(std::exchange(write_end, -1));
  }
  // The descriptor the actor opens (a copy: the actor closes its own).
  zarv_serial::port::Fd open() const { return zarv_serial::port::Fd(::fcntl(read_end, F_DUPFD_CLOEXEC, 0)); }
};

// A device that hands out one packet per read, however much waits behind it.
struct PacketDevice {
  int fds[2] = {-1, -1};
  PacketDevice() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds); }
  ~PacketDevice() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view packet) const { return ::send(fds[1], packet.data(), packet.size(), 0) > 0; }
  auto opener() const {
    return [this](std::string, uint32_t) -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
      int fd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return zarv_serial::port::Fd(fd);
    };
  }
};

// Lines of random text, as a board that floods sends them: no run that the filter for
// replayed output would take for a copy.
std::string flood_text(size_t size, unsigned seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out(size, '\n');
  for (size_t i = 0; i < size; ++i)
    if (i % 77 != 76) out[i] = alphabet[rng() % 64];
  return out;
}

std::string recording_of(const std::string& dir) {
  zarv_store::LogReader r(dir);
  std::string out;
  for (;;) {
    auto c = r.read(out.size(), 1 << 20);
    if (!c || c->bytes.empty()) return out;
    out += c->bytes;
  }
}

// Everything a board sends before it hangs up is recorded, in order, and then the port is
// absent: while the port reads along, and when the whole output and the end were already
// waiting (the last bytes and the end arrive in one turn of reads).
TEST(ActorDevice, AFloodIsRecordedWholeAndInOrderUpToTheDevicesEnd) {
  struct Case {
    const char* name;
    size_t size;
    bool before_open;
  };
  for (const Case& c : {Case{"while the port reads", 3 << 20, false}, Case{"before the port opened", 200000, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    PipeDevice pipe;
    ASSERT_GE(pipe.read_end, 0);
    ASSERT_GE(::fcntl(pipe.write_end, F_SETPIPE_SZ, 262144), 262144);
    h.spawn(h.settings(), [&pipe](std::string, uint32_t)
                              -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
      return pipe.open();
    });
    const std::string flood = flood_text(c.size, 1);
    std::thread board;
    auto send = [&] {
      write_all(pipe.write_end, flood);
      pipe.close_board();
    };
    if (c.before_open) send();
    run_test(h.io, [&]() -> asio::awaitable<void> {
      h.device("/flood");
      if (!c.before_open) {
        CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
        board = std::thread(send);
      }
      bool gone = co_await until([&] { return h.has_event("absent", "device gone (end of file)"); }, 30000ms);
      if (board.joinable()) board.join();
      CO_ASSERT_TRUE(gone);
      std::string recorded = recording_of(h.log_dir());
      EXPECT_EQ(recorded.size(), flood.size());
      EXPECT_TRUE(recorded == flood) << "the recording differs from what the board sent";
      EXPECT_TRUE(co_await h.stop());
    });
    if (board.joinable()) board.join();
  }
}

// A burst waiting at the device is passed on in few big chunks, not one per device read (a
// terminal hands out a few KiB per read): every chunk wakes each console of the port, so a
// flood costs them per chunk. The bytes arrive whole and in order either way. The device is a
// packet socket that hands out one 4 KiB packet per read, all of them waiting at once, as a
// terminal's held bytes would if the kernel never paused in handing them on.
TEST(ActorDevice, ABurstWaitingAtTheDeviceIsRecordedInFewChunks) {
  PacketDevice device;
  Harness h;
  h.spawn(h.settings(), device.opener());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device("/burst");
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    const std::string burst = flood_text(64 << 10, 5);
    uint64_t base = h.status().head;
    // Written while the io thread is busy here, so the whole burst waits at the device.
    for (size_t at = 0; at < burst.size(); at += 4096)
      CO_ASSERT_TRUE(device.send(std::string_view(burst).substr(at, 4096)));
    std::set<uint64_t> heads;
    auto rx = h.port->status;
    auto watch = [&]() -> asio::awaitable<void> {
      while (rx.borrow().head < base + burst.size()) {
        if (!co_await rx.changed()) co_return;
        heads.insert(rx.borrow_and_update().head);
      }
    };
    auto limit = [&]() -> asio::awaitable<void> { co_await sleep_for(10000ms); };
    using namespace asio::experimental::awaitable_operators;
    co_await (watch() || limit());
    EXPECT_EQ(rx.borrow().head, base + burst.size());
    EXPECT_TRUE(h.recorded().ends_with(burst));
    // Read a packet at a time, this takes sixteen chunks.
    EXPECT_LE(heads.size(), 2u) << "the burst was passed on in " << heads.size() << " chunks";
    EXPECT_TRUE(co_await h.stop());
  });
}

// An adapter that replays a stretch of output faster than the line carries it: the copies
// are dropped, and the journal's note of it sits where the output goes on after the replay,
// with everything before it recorded first.
TEST(ActorDevice, AReplayInAFloodIsDroppedAndJournaledWhereTheOutputGoesOn) {
  // A slow line, so that the copies arrive far faster than it could carry them however late a
  // busy machine lets the reads run.
  auto settings = port_settings();
  settings.baud = 300;
  with_open_port(settings, [](Harness& h, Board& board) -> asio::awaitable<void> {
    std::string before = flood_text(12288, 3), after = "AFTER-THE-REPLAY\n" + flood_text(8192, 4);
    std::string replay;
    while (replay.size() < 16384) replay += "ok 1234\n";
    // One write well within the terminal's buffer; the device hands it out a few kilobytes
    // per read, so several reads in a row are nothing but copies.
    std::thread writer([&, all = before + replay + after] { write_all(board.master(), all); });
    bool done = co_await until([&] { return h.recorded().find(after) != std::string::npos; });
    writer.join();
    CO_ASSERT_TRUE(done);
    std::string recorded = h.recorded();
    EXPECT_TRUE(recorded.starts_with(before));
    EXPECT_TRUE(recorded.ends_with(after));
    EXPECT_LT(recorded.size(), before.size() + replay.size() + after.size());  // copies dropped
    std::optional<zarv_store::Event> glitch;
    for (auto& e : h.events())
      if (e.kind == "glitch") glitch = e;
    CO_ASSERT_TRUE(glitch.has_value());
    EXPECT_TRUE(glitch->detail && glitch->detail->starts_with("the adapter's driver repeated ")) << *glitch->detail;
    EXPECT_EQ(glitch->cursor, recorded.size() - after.size());
  });
}

// A replay wholly inside one big read is found too: the read is checked in slices, as a
// terminal would have handed it out.
TEST(ActorDevice, AReplayInsideOneBigReadIsDropped) {
  PacketDevice device;
  Harness h;
  h.spawn(h.settings(), device.opener());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device("/replay");
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    std::string before = flood_text(6000, 3), after = "AFTER-THE-REPLAY\n" + flood_text(6000, 4);
    std::string replay;
    while (replay.size() < 16384) replay += "ok 1234\n";
    CO_ASSERT_TRUE(device.send(before + replay + after));
    CO_ASSERT_TRUE(co_await until([&] { return h.recorded().find(after) != std::string::npos; }));
    std::string recorded = h.recorded();
    EXPECT_TRUE(recorded.starts_with(before));
    EXPECT_LT(recorded.size(), before.size() + replay.size() + after.size());  // copies dropped
    EXPECT_TRUE(co_await h.stop());
  });
}

// A port whose device never runs dry takes its turns with the others: a line on a quiet port
// of the same io thread is recorded while the flood goes on, whether the flood is recorded
// (random bytes) or dropped as a replay (zeros, faster than the line can carry).
TEST(ActorDevice, ADeviceThatNeverRunsDryDoesNotKeepAnotherPortFromRecording) {
  for (const char* flood : {"/dev/urandom", "/dev/zero"}) {
    SCOPED_TRACE(flood);
    Harness h;
    PipeDevice quiet;
    ASSERT_GE(quiet.read_end, 0);
    auto opener = [&](std::string path, uint32_t) -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
      if (path == "/quiet") return quiet.open();
      return zarv_serial::port::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    };
    h.spawn(h.settings(), opener);
    zarv_fixtures::TempDir other_dir;
    auto other_log = zarv_store::PortLog::open(other_dir.path() + "/log");
    ASSERT_TRUE(other_log);
    auto deps = h.deps();
    deps.open = opener;
    auto other = zarv_daemon::actor::spawn("other", std::move(*other_log), h.settings(), "serial OTHER", deps);
    run_test(h.io, [&]() -> asio::awaitable<void> {
      auto node = std::make_unique<zarv_serial::discovery::SerialNode>();
      node->registry_id = 2;
      node->name = "ttyUSB1";
      node->callout = "/quiet";
      other.tx.send(ActorMsg::Device{std::move(node), std::nullopt});
      auto quiet_open = [&] { return std::holds_alternative<PS::Open>(other.status.borrow().state.value); };
      CO_ASSERT_TRUE(co_await until(quiet_open));
      h.device(flood);
      CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>() && h.status().head > 0; }));
      write_all(quiet.write_end, "ping\r\n");
      EXPECT_TRUE(co_await until([&] { return other.status.borrow().head == 6; }));
      EXPECT_TRUE(h.in_state<PS::Open>());  // still flooding
      EXPECT_TRUE(co_await zarv_daemon::actor::stop(other.tx, *zarv_daemon::actor::steady_clock(), 6000ms));
      EXPECT_TRUE(co_await h.stop());
    });
  }
}

TEST(ActorDevice, AHolderMakesThePortBusyWithItsName) {
  Harness h;
  Board board(h.dir.path());
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(board.pty->slave().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    // The child locks the device before it runs `sleep`.
    auto holding = [&] {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "sleep";
    };
    CO_ASSERT_TRUE(co_await until(holding));
    h.device(board.link);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Busy>(); }));
    if (auto* b = std::get_if<PS::Busy>(&h.status().state.value)) {
      EXPECT_EQ(b->holders, std::vector<std::string>{"sleep[" + std::to_string(child) + "]"});
    }
    EXPECT_TRUE(h.has_event("busy", "sleep[" + std::to_string(child) + "]"));
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    child = -1;
    h.clock->advance(2s);  // the retry after a busy device
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }, 1000ms));
    EXPECT_TRUE(co_await h.stop());
  });
  if (child > 0) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
}

TEST(ActorDevice, AHungOpenQuarantinesAndStopStillAcknowledges) {
  Harness h;
  Board board(h.dir.path());
  auto release = std::make_shared<std::atomic<bool>>(false);
  h.spawn(h.settings(), [release, good = board.pty->slave()](std::string path, uint32_t baud)
                            -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
    if (path == "/hangs") {
      while (!release->load()) ::usleep(10000);
      return zarv_serial::port::open(good, baud);  // opened too late: must be closed again
    }
    return zarv_serial::port::open(path, baud);
  });
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device("/hangs", 5);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Opening>(); }));
    h.clock->advance(4s);
    co_await settle();
    EXPECT_TRUE(h.in_state<PS::Opening>());  // not before the open limit
    h.clock->advance(1s);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Quarantined>(); }, 1000ms));
    EXPECT_TRUE(h.has_event("quarantined", "open() did not return within 5s"));
    release->store(true);
    // The same device again stays quarantined (past any retry); another one opens.
    h.device("/hangs", 5);
    EXPECT_TRUE(co_await h.handled());
    h.clock->advance(10s);
    EXPECT_TRUE(co_await h.handled());
    EXPECT_TRUE(h.in_state<PS::Quarantined>());
    h.device(board.link, 6);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorDevice, StopDuringAHungOpenIsAcknowledgedAfterTheOpenLimit) {
  Harness h;
  auto release = std::make_shared<std::atomic<bool>>(false);
  h.spawn(h.settings(), [release](std::string, uint32_t)
                            -> std::expected<zarv_serial::port::Fd, zarv_serial::port::OpenError> {
    while (!release->load()) ::usleep(10000);
    return std::unexpected(zarv_serial::port::OpenError::gone());
  });
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device("/hangs", 5);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Opening>(); }));
    auto [ack, acked] = Ack::make();
    h.send(ActorMsg::Stop{std::move(ack)});
    co_await settle();
    EXPECT_FALSE(acked.try_recv());  // the stop waits behind the open
    h.clock->advance(5s);            // until the open limit, no longer
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer safety(ex, 2s);
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (acked.recv() || safety.async_wait(asio::use_awaitable));
    EXPECT_TRUE(r.index() == 0 && std::get<0>(r).has_value());
    release->store(true);
  });
}

TEST(ActorDevice, AProblemKeepsThePortFaulted) {
  Harness h;
  Board board(h.dir.path());
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    auto node = std::make_unique<zarv_serial::discovery::SerialNode>();
    node->registry_id = 3;
    node->callout = board.link;
    ActorMsg::Device d{std::move(node), std::string("2 devices match this port")};
    h.send(std::move(d));
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Faulted>(); }));
    h.clock->advance(10s);  // past every retry
    EXPECT_TRUE(co_await h.handled());
    EXPECT_TRUE(h.in_state<PS::Faulted>());
    EXPECT_TRUE(h.has_event("faulted", "2 devices match this port"));
    h.device(board.link, 3);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    // A Device message without a node closes the device.
    ActorMsg::Device gone{nullptr, std::nullopt};
    h.send(std::move(gone));
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Absent>(); }));
    EXPECT_TRUE(h.has_event("closed", "device removed"));
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorDevice, ANewNodeClosesTheOldDeviceAndOpensTheNewOne) {
  Harness h;
  Board first(h.dir.path());
  zarv_fixtures::Pty second;
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(first.link, 1);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    h.device(first.link, 1);  // the same device again: stays open, nothing journaled
    EXPECT_TRUE(co_await h.handled());
    EXPECT_FALSE(h.has_event("closed"));
    h.device(second.slave(), 2);
    EXPECT_TRUE(co_await until([&] { return h.status().device == second.slave() && h.in_state<PS::Open>(); }));
    EXPECT_TRUE(h.has_event("closed", "device re-enumerated"));
    write_all(second.master(), "new");
    EXPECT_TRUE(co_await until([&] { return h.recorded() == "new"; }));
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorInput, KeystrokesAreWrittenAndPasswordsAreNotJournaled) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"ab\x7f" "c", std::move(done)});
      EXPECT_TRUE(co_await acked.recv());
    }
    EXPECT_TRUE(h.status().typing);
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"\r", std::move(done)});
      EXPECT_TRUE(co_await acked.recv());
    }
    EXPECT_FALSE(h.status().typing);
    std::string got;
    EXPECT_TRUE(co_await until([&] {
      got += drain(board.master());
      return got == "ab\x7f" "c\r";
    }));
    EXPECT_TRUE(h.has_event("human", "ac"));

    write_all(board.master(), "Password: ");
    EXPECT_TRUE(co_await until([&] { return h.status().context == Context::Password; }));
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"hunter2\r", std::move(done)});
      EXPECT_TRUE(co_await acked.recv());
    }
    EXPECT_TRUE(h.has_event("secret_input"));
    for (const auto& e : h.events()) EXPECT_EQ(e.detail.value_or("").find("hunter2"), std::string::npos);

    // Delegated: keystrokes are dropped but acknowledged.
    h.send(ActorMsg::SetMode{Mode::Delegated{"claude#7", 4000000000}});
    drain(board.master());
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"x", std::move(done)});
      EXPECT_TRUE(co_await acked.recv());
    }
    // Shared again, the next keystroke is the first the board reads.
    h.send(ActorMsg::SetMode{Mode::Shared{}});
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"m", std::move(done)});
      EXPECT_TRUE(co_await acked.recv());
    }
    EXPECT_EQ(co_await read_through(board.master(), "m"), "m");
  });
}

TEST(ActorTxn, SendAndResetAndRefusals) {
  Harness h;
  Board board(h.dir.path());
  auto s = h.settings();
  s.reset = zarv_daemon::sequence::Sequence{zarv_daemon::sequence::Lines{false, std::nullopt},
                                             zarv_daemon::sequence::Wait{std::chrono::milliseconds(20)},
                                             zarv_daemon::sequence::Lines{true, std::nullopt}};
  h.spawn(std::move(s));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Send{"x", "x", "send_raw", false}, std::move(reply))};
      h.send(std::move(m));
      auto r = co_await result.recv();
      EXPECT_TRUE(r && r->status == TxnStatus::NotOpen && r->reason == "the port is absent");
    }
    h.device(board.link);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Send{"hello", "hello", "send_line", true}, std::move(reply))};
      h.send(std::move(m));
      auto r = co_await result.recv();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Done);
      EXPECT_EQ(r->port, "board");
      EXPECT_TRUE(co_await until([&] { return drain(board.master()) == "hello\r"; }));
    }
    {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Reset{false}, std::move(reply))};
      h.send(std::move(m));
      auto r = co_await result.recv();
      EXPECT_TRUE(r && r->status == TxnStatus::Done);
    }
    {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Reset{true}, std::move(reply))};
      h.send(std::move(m));
      auto r = co_await result.recv();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Error);
      EXPECT_EQ(r->reason, "no bootloader sequence configured for this port (`bootloader = …` in its config)");
    }
    {
      // An agent without the current generation is refused before anything runs.
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Send{"y", "y", "send_raw", false}, std::move(reply), true)};
      h.send(std::move(m));
      auto r = co_await result.recv();
      EXPECT_TRUE(r && r->status == TxnStatus::Denied &&
                  r->reason == "console state or permissions changed; submit a new request");
    }
    size_t txns = 0;
    for (const auto& e : h.events())
      if (e.kind == "txn") ++txns;
    EXPECT_EQ(txns, 3u);  // the send, the reset and the missing sequence; refusals leave none
    bool found = false;
    for (const auto& e : h.events())
      if (e.kind == "txn" && e.detail &&
          e.detail->starts_with(
              "{\"principal\":\"human\",\"kind\":\"send_line\",\"payload\":\"hello\",\"decision\":\"human\","
              "\"outcome\":\"Done\",\"exit_code\":null,\"from\":"))
        found = true;
    EXPECT_TRUE(found);
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorTxn, QueueOf64ThenThrottledAndStopAnswersEveryRequest) {
  with_open_port(port_settings(), [](Harness& h, Board&) -> asio::awaitable<void> {
    co_await h.hold_queue();
    uint64_t g = h.status().generation;
    std::vector<TxnReply::Receiver> waiting;
    for (int i = 0; i < 64; ++i) {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Send{"z", "z", "send_raw", false}, std::move(reply), true, g)};
      h.send(std::move(m));
      waiting.push_back(std::move(result));
    }
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Send{"z", "z", "send_raw", false}, std::move(reply), true, g)};
    h.send(std::move(m));
    auto r = co_await result.recv();
    EXPECT_TRUE(r && r->status == TxnStatus::Throttled && r->reason == "the port transaction queue is full");
    EXPECT_TRUE(co_await h.stop());
    for (auto& w : waiting) {
      auto x = co_await w.recv();
      EXPECT_TRUE(x && x->status == TxnStatus::PortLost && x->reason == "the daemon is stopping");
    }
  });
}

TEST(ActorTxn, StopDuringARunningExecEndsItPortLost) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Exec{"sleep 100", std::chrono::seconds(60), 4096, true}, std::move(reply))};
    h.send(std::move(m));
    EXPECT_TRUE(co_await until([&] { return drain(board.master()).find("sleep 100") != std::string::npos; }));
    EXPECT_TRUE(co_await h.stop(4000ms));  // without the command's 60 s
    auto r = co_await result.recv();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::PortLost);
    // Written whole before the daemon went: it may have run.
    EXPECT_EQ(r->reason, "the daemon is stopping; the line was written whole (10 bytes) and may still be running");
    EXPECT_EQ(r->written, "whole");
  });
}

TEST(ActorTxn, APersonTypingWhileACommandIsWrittenIsHeldBackAndInterrupts) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string command = "echo " + std::string(2000, 'x');
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Exec{command, std::chrono::seconds(10), 4096, true}, std::move(reply))};
    h.send(std::move(m));
    auto [done, acked] = Ack::make();
    h.send(ActorMsg::HumanInput{"q", std::move(done)});
    co_await acked.recv();
    auto r = co_await result.recv();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::InterruptedByHuman);
    EXPECT_EQ(r->reason, "the human typed while it ran");
    std::string got;
    EXPECT_TRUE(co_await until([&] {
      got += drain(board.master());
      return got.size() >= command.size() + 2;
    }));
    EXPECT_EQ(got, command + "\rq");  // the held keystroke follows the whole command
  });
}

TEST(ActorTxn, EchoPacingOnABootLoaderConsole) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    write_all(board.master(), "U-Boot 2023.01\r\n=> ");
    EXPECT_TRUE(co_await until([&] { return h.status().context == Context::Uboot; }));
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Send{"abc", "abc", "send_line", true}, std::move(reply))};
    auto t0 = std::chrono::steady_clock::now();
    h.send(std::move(m));
    // Nobody echoes: each byte waits 50 ms for its echo before the next goes out.
    std::string got;
    EXPECT_TRUE(co_await until([&] {
      got += drain(board.master());
      return got == "abc\r";
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    auto r = co_await result.recv();
    EXPECT_TRUE(r && r->status == TxnStatus::Done);
  });
}

// The txn record's "reason", when it has one.
std::optional<std::string> txn_reason(const Harness& h) {
  std::optional<std::string> reason;
  for (const auto& e : h.events()) {
    if (e.kind != "txn" || !e.detail) continue;
    auto v = zarv_proto::json::parse_value(*e.detail);
    const auto* r = v ? v->get("reason") : nullptr;
    if (r && r->as_string()) reason = *r->as_string();
  }
  return reason;
}

TEST(ActorTxn, ALineTheDeviceHasBegunToTakeGoesWholeWhateverTheTimeLimit) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string command = "echo " + std::string(2700, '-') + " ; rm -rf /data/tmp/build-cache";
    EXPECT_EQ(command.size(), 2736u);
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Exec{command, std::chrono::milliseconds(100), 4096, false}, std::move(reply),
                               true, h.status().generation)};
    h.send(std::move(m));
    // The first chunk is on its way; the time limit passes long before the rest could go.
    std::string got = co_await read_through(board.master(), "echo ");
    h.clock->advance(1s);
    got += co_await read_through(board.master(), "build-cache\r");
    EXPECT_EQ(got, command + "\r");
    auto r = co_await result.recv();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::Timeout);
    const std::string reason =
        "timed out waiting for output; the command was written whole (2737 bytes) and may still be running";
    EXPECT_EQ(r->reason, reason);
    EXPECT_TRUE(co_await until([&] { return txn_reason(h) == reason; }));
  });
}

// The last txn record, parsed.
std::optional<zarv_proto::json::Value> last_txn(const Harness& h) {
  std::optional<zarv_proto::json::Value> last;
  for (const auto& e : h.events())
    if (e.kind == "txn" && e.detail)
      if (auto v = zarv_proto::json::parse_value(*e.detail)) last = std::move(*v);
  return last;
}

std::string text_of(const zarv_proto::json::Value& v, std::string_view key) {
  const auto* f = v.get(key);
  const std::string* s = f ? f->as_string() : nullptr;
  return s ? *s : std::string();
}

// The result, moving the clock on while it is not there: the actor's steps wait on the clock.
asio::awaitable<std::optional<TxnResult>> result_on_clock(Harness& h, TxnReply::Receiver& rx) {
  std::optional<TxnResult> got;
  co_await until([&] {
    if ((got = rx.try_recv())) return true;
    h.clock->advance(50ms);
    return false;
  });
  co_return got;
}

// The person types `marker` and the board reads up to it: whatever of the agent's line was to
// follow the stop would have come before it.
asio::awaitable<std::string> person_types(Harness& h, Board& board, std::string_view marker) {
  auto [done, acked] = Ack::make();
  h.send(ActorMsg::HumanInput{std::string(marker), std::move(done)});
  co_await acked.recv();
  std::string got = co_await read_through(board.master(), marker);
  co_return got;
}

TEST(ActorTxn, APersonsStopCutsTheLineWhereItIsAndNeverWritesItsEnd) {
  // Echo pacing with nobody echoing and a frozen clock: the line goes out only as the test
  // moves the clock, so it is still being written when the person stops it.
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  const std::string command = "echo keep; rm -rf /srv/data/important-" + std::string(60, 'y');
  const size_t length = command.size() + 1;
  struct Case {
    const char* name;
    std::function<void(Harness&)> stop;
    std::string why;
  } cases[] = {
      {"freeze", [](Harness& h) { h.send(ActorMsg::Freeze{true}); }, "all ports were frozen by the human"},
      {"observe", [](Harness& h) { h.send(ActorMsg::SetMode{Mode::Observe{}}); },
       "console ownership changed; submit a new request"},
      {"revoke", [](Harness& h) { h.send(ActorMsg::Revoke{"claude#7"}); }, "the agent's access was revoked"},
      {"take-back", [](Harness& h) { h.send(ActorMsg::TakeBack{}); }, "the human took the floor back"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_open_port(settings, [&](Harness& h, Board& board) -> asio::awaitable<void> {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Exec{command, std::chrono::seconds(30), 4096, false}, std::move(reply),
                                 true, h.status().generation)};
      h.send(std::move(m));
      std::string got = co_await read_through(board.master(), "e");
      for (size_t want : {2u, 3u}) {
        h.clock->advance(50ms);
        co_await until([&] {
          got += drain(board.master());
          return got.size() >= want;
        });
      }
      c.stop(h);
      auto r = co_await result.recv();
      CO_ASSERT_TRUE(r);
      // Nothing more of the line reaches the board, its end least of all: the person's next
      // keystroke comes right after what the board had.
      for (int i = 0; i < 5; ++i) h.clock->advance(50ms);
      got += co_await person_types(h, board, "#");
      EXPECT_EQ(got, command.substr(0, 3) + "#");
      EXPECT_EQ(r->status, TxnStatus::Denied);
      EXPECT_EQ(r->written, "cut");
      EXPECT_EQ(r->reached, 3u);
      EXPECT_EQ(r->length, length);
      const std::string reason =
          fmt::format("{}; 3 of {} bytes reached the board and the line was left unfinished", c.why, length);
      EXPECT_EQ(r->reason, reason);
      auto record = last_txn(h);
      CO_ASSERT_TRUE(record);
      EXPECT_EQ(text_of(*record, "reason"), reason);
      EXPECT_EQ(text_of(*record, "written"), "cut");
      // The person is told what waits at the board's prompt.
      bool told = false;
      for (const auto& n : h.notices)
        if (auto* a = std::get_if<zarv_daemon::actor::AgentActivity>(&n))
          told = told || (a->kind == "cut" && a->payload == "exec cut short: " + reason +
                                                                 "; left unfinished at the board's prompt: `ech`");
      EXPECT_TRUE(told);
    }, true);
  }
}

TEST(ActorTxn, ALineEndedByItsLimitOrItsRequesterGoesOutWholeAndPaced) {
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  const std::string command = "echo " + std::string(300, 'y') + "; rm -rf /data/tmp/build-cache";
  const size_t length = command.size() + 1;
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::function<void(Harness&, Board&, std::optional<TxnReply::Receiver>&)> end;
    std::optional<TxnStatus> status;  // none: nobody is there for the result
    std::string outcome;              // of the journal's record
    std::string reason;
  } cases[] = {
      {"time limit", 100ms, [](Harness& h, Board&, auto&) { h.clock->advance(1s); }, TxnStatus::Timeout, "Timeout",
       fmt::format("timed out waiting for output; the command was written whole ({} bytes) and may still be running",
                   length)},
      {"requester gone", 30000ms, [](Harness&, Board&, auto& result) { result.reset(); }, std::nullopt, "Error",
       fmt::format("the requester left before its output ended; the line was written whole ({} bytes) and may still "
                   "be running",
                   length)},
      // The board prints more lines than a capture keeps (fed below, a piece at a time).
      {"capture limit", 30000ms, [](Harness&, Board&, auto&) {}, TxnStatus::Error, "Error",
       "capture limit reached; read the log for more output; the command may still be running"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_open_port(settings, [&](Harness& h, Board& board) -> asio::awaitable<void> {
      auto [reply, receiver] = TxnReply::make();
      std::optional<TxnReply::Receiver> result(std::move(receiver));
      ActorMsg::Submit m{request(TxnKind::Exec{command, c.timeout, 4096, false}, std::move(reply), true,
                                 h.status().generation)};
      h.send(std::move(m));
      std::string got = co_await read_through(board.master(), "e");
      c.end(h, board, result);
      if (c.name == std::string_view("capture limit")) {
        // Lines that differ, or the device's replay filter would take them for a glitch.
        for (int i = 0; i < 41; ++i) {
          std::string piece;
          for (int j = 0; j < 400; ++j) piece += fmt::format("out {}\n", i * 400 + j);
          write_all(board.master(), piece);
          co_await sleep_for(1ms);
        }
      }
      // Paced still: with the clock standing, no more than the next byte goes out.
      EXPECT_TRUE(co_await h.handled());
      got += drain(board.master());
      EXPECT_LE(got.size(), 2u) << got;
      co_await until([&] {
        h.clock->advance(50ms);
        got += drain(board.master());
        return got.find('\r') != std::string::npos;
      });
      EXPECT_EQ(got, command + "\r");
      if (result) {
        auto r = co_await result_on_clock(h, *result);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->reason, c.reason);
        EXPECT_EQ(r->written, "whole");
      }
      EXPECT_TRUE(co_await until([&] {
        h.clock->advance(50ms);
        return last_txn(h).has_value();
      }));
      auto record = last_txn(h);
      CO_ASSERT_TRUE(record);
      EXPECT_EQ(text_of(*record, "outcome"), c.outcome);
      EXPECT_EQ(text_of(*record, "reason"), c.reason);
      EXPECT_EQ(text_of(*record, "written"), "whole");
    }, true);
  }
}

TEST(ActorTxn, APersonTypingMidLineLetsItFinishPacedThenInterrupts) {
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  with_open_port(settings, [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string command = "echo " + std::string(200, 'p');
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Exec{command, std::chrono::seconds(30), 4096, false}, std::move(reply), true,
                               h.status().generation)};
    h.send(std::move(m));
    std::string got = co_await read_through(board.master(), "e");
    auto [done, acked] = Ack::make();
    h.send(ActorMsg::HumanInput{"q", std::move(done)});
    co_await acked.recv();
    EXPECT_TRUE(co_await h.handled());
    got += drain(board.master());
    EXPECT_LE(got.size(), 2u);  // paced: the clock stands
    co_await until([&] {
      h.clock->advance(50ms);
      got += drain(board.master());
      return got.find('q') != std::string::npos;
    });
    EXPECT_EQ(got, command + "\rq");
    auto r = co_await result_on_clock(h, result);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::InterruptedByHuman);
    EXPECT_EQ(r->written, "whole");
    EXPECT_EQ(r->reached, command.size() + 1);
  }, true);
}

TEST(ActorTxn, NewSettingsMidLineTakeEffectOnceTheLineIsOut) {
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  with_open_port(settings, [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string command = "echo " + std::string(100, 's');
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Exec{command, std::chrono::seconds(30), 4096, false}, std::move(reply), true,
                               h.status().generation)};
    h.send(std::move(m));
    std::string got = co_await read_through(board.master(), "e");
    auto next = std::make_unique<zarv_daemon::config::PortSettings>(h.settings());
    next->baud = 9600;
    next->eol = "\n";
    next->pacing = zarv_daemon::config::Pacing::None;
    h.send(ActorMsg::Settings{std::move(next)});
    EXPECT_TRUE(co_await h.handled());
    EXPECT_EQ(h.status().baud, 115200u);  // not while the line goes out
    got += drain(board.master());
    EXPECT_LE(got.size(), 2u);  // at its own pacing still
    co_await until([&] {
      h.clock->advance(50ms);
      got += drain(board.master());
      return got.find('\r') != std::string::npos;
    });
    EXPECT_EQ(got, command + "\r");  // and its own line ending
    auto r = co_await result_on_clock(h, result);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::InterruptedByHuman);
    EXPECT_EQ(r->written, "whole");
    EXPECT_EQ(r->reason, fmt::format("the port settings changed; submit a new request; the line was written whole ({} "
                                     "bytes) and may still be running",
                                     command.size() + 1));
    EXPECT_TRUE(co_await until([&] { return h.status().baud == 9600; }));
  }, true);
}

TEST(ActorTxn, TheBoardGetsOnlyWhatTheKernelHasSentOn) {
  // The kernel still holds the newest bytes written to the device (a board that stopped
  // reading, a slow line): they have not reached the board.
  auto queued = std::make_shared<std::atomic<size_t>>(0);
  Harness h;
  h.clock = std::make_shared<TestClock>(TestClock::Frozen{});
  Board board(h.dir.path());
  auto d = h.deps();
  d.output_queued = [queued](int) { return std::optional<size_t>(queued->load()); };
  auto settings = h.settings();
  settings.pacing = zarv_daemon::config::Pacing::None;
  h.spawn_with(settings, std::move(d));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(board.link);
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    const std::string line = "echo " + std::string(95, 'k');
    {
      // A send is done once the board has it, not when the kernel took it.
      queued->store(40);
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Send{line, line, "send_line", true}, std::move(reply))};
      h.send(std::move(m));
      EXPECT_TRUE(co_await h.handled());
      std::optional<TxnResult> r = result.try_recv();
      EXPECT_EQ(r, std::nullopt);
      queued->store(0);
      h.clock->advance(10ms);
      if (!r) r = co_await result.recv();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Done);
      EXPECT_EQ(r->reached, 101u);
    }
    drain(board.master());
    {
      // The device goes while the kernel holds 30 bytes of the line: 71 of 101 reached the board.
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Exec{line, std::chrono::seconds(30), 4096, false}, std::move(reply), true,
                                 h.status().generation)};
      queued->store(30);
      h.send(std::move(m));
      co_await read_through(board.master(), "kk\r");
      EXPECT_TRUE(co_await h.handled());
      board.pty.reset();  // unplugged: what the kernel held is lost
      auto r = co_await result.recv();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::PortLost);
      EXPECT_EQ(r->written, "cut");
      EXPECT_EQ(r->reached, 71u);
      EXPECT_TRUE(r->reason && r->reason->ends_with("; 71 of 101 bytes reached the board and the line was left unfinished"))
          << r->reason.value_or("");
    }
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorTxn, ABoardThatDoesNotEchoGetsTheLineInChunksAfterAFewMissedEchoes) {
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  with_open_port(settings, [](Harness& h, Board& board) -> asio::awaitable<void> {
    const std::string command = "echo " + std::string(995, 'n');
    auto progress = std::make_shared<zarv_daemon::actor::WriteProgress>();
    auto [reply, result] = TxnReply::make();
    auto req = request(TxnKind::Exec{command, std::chrono::seconds(1), 4096, false}, std::move(reply), true,
                       h.status().generation);
    req->progress = progress;
    ActorMsg::Submit m{std::move(req)};
    h.send(std::move(m));
    std::string got = co_await read_through(board.master(), "e");
    EXPECT_TRUE(progress->writing);
    // 1001 bytes at a 50 ms echo wait each would take 50 s; a few missed echoes in, the line
    // goes on in chunks.
    int steps = 0;
    co_await until([&] {
      h.clock->advance(50ms);
      ++steps;
      got += drain(board.master());
      return got.find('\r') != std::string::npos;
    });
    EXPECT_EQ(got, command + "\r");
    EXPECT_LT(steps, 100);
    auto r = co_await result_on_clock(h, result);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->written, "whole");
    EXPECT_FALSE(progress->writing);
    EXPECT_EQ(progress->taken, command.size() + 1);
  }, true);
}

TEST(ActorTxn, ASecretsTimeDoesNotTellItsLength) {
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  with_open_port(settings, [](Harness& h, Board& board) -> asio::awaitable<void> {
    std::vector<uint64_t> times;
    for (size_t n : {4, 12}) {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Secret{std::string(n, 'S')}, std::move(reply), true,
                                 h.status().generation)};
      h.send(std::move(m));
      std::string got = co_await read_through(board.master(), "S");
      // The board echoes every byte after 20 ms.
      co_await until([&] {
        h.clock->advance(20ms);
        std::string more = drain(board.master());
        write_all(board.master(), more);
        got += more;
        return got.find('\r') != std::string::npos;
      });
      auto r = co_await result_on_clock(h, result);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::Done);
      EXPECT_EQ(r->reached, std::nullopt);  // nor its length
      times.push_back(r->elapsed_ms);
    }
    CO_ASSERT_TRUE(times.size() == 2);
    EXPECT_EQ(times[0], times[1]);
    EXPECT_GT(times[0], 0u);
  }, true);
}

TEST(ActorTxn, ALineCutByAVanishedDeviceSaysHowMuchReachedTheBoard) {
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  const std::string line = "echo " + std::string(100, 'z');
  struct Case {
    TxnKind kind;
    std::string word;
    std::string cut;  // what the reason ends with; (\d+) is how many bytes reached the board
  } cases[] = {
      {TxnKind::Exec{line, std::chrono::seconds(30), 4096, false}, "exec",
       "; (\\d+) of 106 bytes reached the board and the line was left unfinished"},
      {TxnKind::Send{line, line, "send_line", true}, "send_line",
       "; (\\d+) of 106 bytes reached the board and the line was left unfinished"},
      // A secret's length is not told.
      {TxnKind::Secret{line}, "secret", "; part of the secret reached the board and the line was left unfinished"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.word);
    with_open_port(settings, [&](Harness& h, Board& board) -> asio::awaitable<void> {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(c.kind, std::move(reply), true, h.status().generation)};
      h.send(std::move(m));
      std::string got = co_await read_through(board.master(), "ec");
      board.pty.reset();  // the board goes away in the middle of the line
      auto r = co_await result.recv();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TxnStatus::PortLost);
      CO_ASSERT_TRUE(r->reason);
      std::smatch n;
      EXPECT_TRUE(std::regex_search(*r->reason, n, std::regex(c.cut + "$"))) << *r->reason;
      // The bytes the device took: those the board read, and at most one more on its way.
      if (n.size() > 1 && n[1].matched) {
        size_t reached = std::stoul(n[1]);
        EXPECT_GE(reached, got.size());
        EXPECT_LE(reached, got.size() + 1);
      }
      EXPECT_TRUE(co_await until([&] { return txn_reason(h) == r->reason; }));
      bool told = false;
      for (const auto& notice : h.notices)
        if (auto* a = std::get_if<zarv_daemon::actor::AgentActivity>(&notice))
          told = told || (a->kind == "cut" && a->principal == "claude#7" &&
                          a->payload == c.word + " cut short: " + *r->reason);
      EXPECT_TRUE(told);
    });
  }
}

TEST(ActorTxn, ALineCutByALendIsToldSo) {
  // The device closes for the borrower: the line cannot be finished, and its result says so.
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::Echo;
  with_open_port(settings, [](Harness& h, Board& board) -> asio::awaitable<void> {
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Exec{"echo " + std::string(100, 'l'), std::chrono::seconds(30), 4096, false},
                               std::move(reply), true, h.status().generation)};
    h.send(std::move(m));
    std::string got = co_await read_through(board.master(), "ec");
    auto [lent, answer] = LendReply::make();
    h.send(ActorMsg::Lend{"picocom", std::move(lent)});
    auto r = co_await result.recv();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::Denied);
    std::smatch n;
    CO_ASSERT_TRUE(r->reason && std::regex_match(*r->reason, n,
                                                 std::regex("the port was lent to picocom; (\\d+) of 106 bytes reached "
                                                            "the board and the line was left unfinished")));
    EXPECT_GE(std::stoul(n[1]), got.size());
    EXPECT_LE(std::stoul(n[1]), got.size() + 1);
    auto loan = co_await answer.recv();
    EXPECT_TRUE(loan && *loan);
  });
}

TEST(ActorSettings, NewSettingsRaiseTheGenerationAndEndAgentsWork) {
  with_open_port(port_settings(), [](Harness& h, Board&) -> asio::awaitable<void> {
    co_await h.hold_queue();
    uint64_t g = h.status().generation;
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Send{"z", "z", "send_raw", false}, std::move(reply), true, g)};
    h.send(std::move(m));
    auto s = std::make_unique<zarv_daemon::config::PortSettings>(h.settings(false));
    s->baud = 9600;
    h.send(ActorMsg::Settings{std::move(s)});
    auto r = co_await result.recv();
    EXPECT_TRUE(r && r->status == TxnStatus::Denied && r->reason == "the port settings changed; submit a new request");
    EXPECT_TRUE(co_await until([&] { return h.status().baud == 9600; }));
    EXPECT_GT(h.status().generation, g);
    EXPECT_TRUE(h.in_state<PS::Open>());
  });
}

TEST(ActorFloor, GrantsModesAndTheirRefusals) {
  with_open_port(port_settings(), [](Harness& h, Board&) -> asio::awaitable<void> {
    uint64_t g = h.status().generation;
    h.send(ActorMsg::TakeBack{});
    {
      auto [reply, answer] = OutcomeReply::make();
      h.send(ActorMsg::GrantFloor{"claude#7", 4000000000, g, std::move(reply)});
      auto r = co_await answer.recv();
      CO_ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error(), "console state or permissions changed while the human decided; request the floor again");
    }
    g = h.status().generation;
    {
      auto [reply, answer] = OutcomeReply::make();
      h.send(ActorMsg::GrantFloor{"claude#7", 4000000000, g, std::move(reply)});
      auto r = co_await answer.recv();
      EXPECT_TRUE(r && *r);
    }
    EXPECT_EQ(h.status().mode, (Mode{Mode::Delegated{"claude#7", 4000000000}}));
    EXPECT_TRUE(h.has_event("mode", "delegated to claude#7"));
    {
      auto [reply, answer] = OutcomeReply::make();
      h.send(ActorMsg::ReleaseFloor{"codex#1", std::move(reply)});
      auto r = co_await answer.recv();
      EXPECT_TRUE(r && !*r && r->error() == "you don't have the floor");
    }
    // A delegation whose time is up ends at the next tick (after every message).
    h.send(ActorMsg::SetMode{Mode::Delegated{"claude#7", 1}});
    EXPECT_TRUE(co_await until([&] { return h.status().mode == Mode{Mode::Shared{}}; }));
    EXPECT_TRUE(h.has_event("floor", "delegation ended"));
    h.send(ActorMsg::SetMode{Mode::Observe{}});
    {
      auto [reply, answer] = OutcomeReply::make();
      h.send(ActorMsg::GrantFloor{"claude#7", 4000000000, h.status().generation + 1, std::move(reply)});
      auto r = co_await answer.recv();
      EXPECT_TRUE(r && !*r && r->error() == "the port is in observe mode: agents may only read");
    }
    uint64_t before = h.status().generation;
    h.send(ActorMsg::Freeze{true});
    h.send(ActorMsg::Freeze{true});
    EXPECT_TRUE(co_await until([&] { return h.status().frozen; }));
    EXPECT_TRUE(co_await h.handled());
    EXPECT_EQ(h.status().generation, before + 1);
    bool floor_notice = false;
    for (const auto& n : h.notices)
      if (auto* f = std::get_if<zarv_daemon::actor::FloorNotice>(&n); f && f->frozen) floor_notice = true;
    EXPECT_TRUE(floor_notice);
  });
}

TEST(ActorFloor, RevokeEndsTheAgentsWorkAndRefusesItLater) {
  with_open_port(port_settings(), [](Harness& h, Board&) -> asio::awaitable<void> {
    co_await h.hold_queue();
    uint64_t g = h.status().generation;
    auto [reply, result] = TxnReply::make();
    ActorMsg::Submit m{request(TxnKind::Send{"z", "z", "send_raw", false}, std::move(reply), true, g)};
    h.send(std::move(m));
    auto [person_reply, person_result] = TxnReply::make();
    auto person = request(TxnKind::Send{"p", "p", "send_raw", false}, std::move(person_reply));
    person->start_now = false;
    ActorMsg::Submit pm{std::move(person)};
    h.send(std::move(pm));
    h.send(ActorMsg::Revoke{"claude#7"});
    auto r = co_await result.recv();
    EXPECT_TRUE(r && r->status == TxnStatus::Denied && r->reason == "the agent's access was revoked");
    EXPECT_TRUE(person_result.try_recv() == std::nullopt);  // a person's request stays queued
    auto [reply2, result2] = TxnReply::make();
    ActorMsg::Submit m2{request(TxnKind::Send{"z", "z", "send_raw", false}, std::move(reply2), true, g)};
    h.send(std::move(m2));
    auto r2 = co_await result2.recv();
    EXPECT_TRUE(r2 && r2->status == TxnStatus::Denied && r2->reason == "the agent's access was revoked");
    EXPECT_TRUE(co_await h.stop());
    auto p = co_await person_result.recv();
    EXPECT_TRUE(p && p->status == TxnStatus::PortLost);
  });
}

TEST(ActorLoan, DeviceLoanClosesAndReturnReopens) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    uint64_t id = 0;
    {
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::Lend{"picocom", std::move(reply)});
      auto r = co_await answer.recv();
      CO_ASSERT_TRUE(r && *r);
      id = **r;
    }
    EXPECT_TRUE(h.in_state<PS::Idle>());
    EXPECT_TRUE(h.status().lent);
    EXPECT_TRUE(h.has_event("lent", "picocom"));
    EXPECT_TRUE(h.has_event("closed", "lent to picocom"));
    // The borrower can take the device for itself now.
    {
      auto fd = zarv_serial::port::open(board.link, 115200);
      EXPECT_TRUE(fd.has_value());
    }
    {
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::Lend{"other", std::move(reply)});
      auto r = co_await answer.recv();
      EXPECT_TRUE(r && !*r && r->error() == "the port is already lent or the request ended");
    }
    h.send(ActorMsg::EndLoan{id});  // not a channel loan: nothing happens
    h.send(ActorMsg::ReturnLoan{id + 1});  // wrong id: nothing happens
    EXPECT_TRUE(co_await h.handled());
    EXPECT_TRUE(h.status().lent);
    h.send(ActorMsg::ReturnLoan{id});
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    EXPECT_FALSE(h.status().lent);
    EXPECT_TRUE(h.has_event("returned", "picocom"));
    // Lent again, under a new id: the first loan's late return changes nothing.
    {
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::Lend{"picocom", std::move(reply)});
      auto r = co_await answer.recv();
      CO_ASSERT_TRUE(r && *r);
      EXPECT_NE(**r, id);
    }
    h.send(ActorMsg::ReturnLoan{id});
    EXPECT_TRUE(co_await h.handled());
    EXPECT_TRUE(h.status().lent);
    // Stopped while lent.
    EXPECT_TRUE(co_await h.stop(1000ms));
  });
}

TEST(ActorHuman, ALineRefusedByAFullTransmitBufferSaysNoneOfItReachedTheBoard) {
  // Written in one piece, bigger than any room a refused batch of keystrokes leaves.
  auto settings = port_settings();
  settings.pacing = zarv_daemon::config::Pacing::None;
  with_open_port(settings, [](Harness& h, Board&) -> asio::awaitable<void> {
    // The board reads nothing: the pseudo-terminal fills, then the transmit buffer; the
    // person's keys that find no room are refused once the stall limit passes.
    const std::string batch(4096, 'x');
    std::vector<Ack::Receiver> acks;
    for (int i = 0; i < 40; ++i) {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{batch, std::move(done)});
      acks.push_back(std::move(acked));
    }
    CO_ASSERT_TRUE(co_await h.handled());
    h.clock->advance(zarv_daemon::actor::Timeouts{}.input_stall);
    for (auto& acked : acks) co_await acked.recv();
    auto [reply, result] = TxnReply::make();
    const std::string line(5000, 'q');
    ActorMsg::Submit m{request(TxnKind::Send{line, line, "send_line", true}, std::move(reply))};
    h.send(std::move(m));
    auto r = co_await result.recv();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TxnStatus::Error);
    EXPECT_EQ(r->reason, "transmit buffer is full; none of its 5001 bytes reached the board");
  });
}

TEST(ActorRecording, AFullDiskLogsOnceAWindowAndJournalsTheGapWhenRecordingResumes) {
  // No file may grow past 256 KiB: what a full disk does to the recording's writes, while the
  // journal (still small) takes its lines.
  std::ostringstream logged;
  auto old_logger = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small{256 * 1024, old_limit.rlim_max};
  auto count = [&](std::string_view what) {
    std::string text = logged.str();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  Harness h;
  Board board(h.dir.path());
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(board.link);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    ::setrlimit(RLIMIT_FSIZE, &small);
    int line = 0;
    // The board writes from its own thread: the actor reads on this one.
    auto board_sends = [&](std::string out) -> asio::awaitable<void> {
      std::atomic<bool> written = false;
      std::thread writer([&] {
        write_all(board.master(), out);
        written = true;
      });
      bool finished = co_await until([&] { return written.load(); }, 20000ms);
      writer.join();
      EXPECT_TRUE(finished);
    };
    auto board_writes = [&](int chunks) -> asio::awaitable<void> {
      std::string out;  // distinct lines: repeated output would be dropped as an adapter's replay
      while (out.size() < static_cast<size_t>(chunks) * 4096) {
        char text[24];
        std::snprintf(text, sizeof text, "line %09d\r\n", line++);
        out += text;
      }
      co_await board_sends(std::move(out));
    };
    co_await board_writes(128);  // 512 KiB: half of it cannot be recorded
    // A boot loader's prompt last: once the port's context says so, the actor has read all
    // the output before it.
    std::string prompt = "U-Boot 2023.01\r\n=> ";
    co_await board_sends(std::move(prompt));
    EXPECT_TRUE(co_await until([&] { return h.status().context == Context::Uboot; }));
    EXPECT_EQ(count("log append failed"), 1u) << logged.str();
    // The port's status says why its output goes unrecorded, until recording resumes.
    EXPECT_NE(h.status().recording_stopped.value_or("").find("File too large"), std::string::npos)
        << h.status().recording_stopped.value_or("<unset>");
    // A window later, one summary of the failures in between.
    h.clock->advance(11s);
    co_await board_writes(8);
    EXPECT_TRUE(co_await until([&] { return count("more times in the last") == 1; })) << logged.str();
    EXPECT_EQ(count("log append failed"), 2u) << logged.str();
    // Room again: the next output is recorded and the journal says what was lost.
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    h.clock->advance(3s);
    co_await board_writes(1);
    EXPECT_TRUE(co_await until([&] {
      for (const auto& e : h.events())
        if (e.kind == "faulted" && e.detail && e.detail->starts_with("recording resumed; ") &&
            e.detail->ends_with(" bytes of output were not recorded"))
          return true;
      return false;
    }));
    EXPECT_TRUE(co_await until([&] { return !h.status().recording_stopped; }));
    EXPECT_TRUE(co_await h.stop());
  });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  spdlog::set_default_logger(old_logger);
}

TEST(ActorLoan, BorrowerFasterThanTheDeviceIsSlowedNotCutOff) {
  // 512 KiB in 16 KiB writes, each awaited as a borrower does, against a board that reads
  // slowly: far more than the transmit buffer holds, so acknowledging on queueing alone would
  // overflow it and end the loan.
  Harness h;
  Board board(h.dir.path());
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(board.link);
    CO_ASSERT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    auto [data, out] = zarv_daemon::actor::LoanChannel::make(4);
    uint64_t id = 0;
    {
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::LendChannel{"rfc2217", std::move(data), std::move(reply)});
      auto r = co_await answer.recv();
      CO_ASSERT_TRUE(r && *r);
      id = **r;
    }
    std::string sent;
    for (int i = 0; sent.size() < 512 * 1024; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "%07d\n", i);
      sent += line;
    }
    bool writer_done = false, writer_ok = true;
    asio::co_spawn(
        h.io,
        [&]() -> asio::awaitable<void> {
          for (size_t at = 0; at < sent.size(); at += 16384) {
            auto [done, acked] = Ack::make();
            h.send(ActorMsg::LoanWrite{sent.substr(at, 16384), id, std::move(done)});
            if (!co_await acked.recv()) {
              writer_ok = false;
              break;
            }
          }
          writer_done = true;
        },
        asio::detached);
    // The board reads what has arrived every few milliseconds: much slower than the borrower.
    std::string got;
    co_await until([&] {
      got += drain(board.master());
      return got.size() >= sent.size() || !writer_ok;
    }, 15000ms);
    EXPECT_TRUE(writer_ok);
    EXPECT_TRUE(co_await until([&] { return writer_done; }));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(h.status().lent);
    EXPECT_FALSE(h.has_event("returned", "rfc2217"));
    h.send(ActorMsg::EndLoan{id});
    EXPECT_TRUE(co_await until([&] { return !h.status().lent; }));
    EXPECT_TRUE(co_await h.stop());
  });
}

// A pseudo-terminal has no modem lines: the reset's DTR change fails, which the journal says
// once however often it repeats, and the reset itself goes on.
TEST(ActorTxn, RefusedLineControlIsJournaledOnce) {
  Harness h;
  Board board(h.dir.path());
  auto s = h.settings();
  s.reset = zarv_daemon::sequence::Sequence{zarv_daemon::sequence::Lines{false, std::nullopt},
                                             zarv_daemon::sequence::Lines{true, std::nullopt}};
  h.spawn(std::move(s));
  run_test(h.io, [&]() -> asio::awaitable<void> {
    h.device(board.link);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    for (int i = 0; i < 2; ++i) {
      auto [reply, result] = TxnReply::make();
      ActorMsg::Submit m{request(TxnKind::Reset{false}, std::move(reply))};
      h.send(std::move(m));
      auto r = co_await result.recv();
      EXPECT_TRUE(r && r->status == TxnStatus::Done);
    }
    std::vector<std::string> faults;
    for (const auto& e : h.events())
      if (e.kind == "faulted") faults.push_back(e.detail.value_or(""));
    EXPECT_EQ(faults.size(), 1u);
    for (const auto& f : faults) EXPECT_TRUE(f.starts_with("DTR/RTS: ")) << f;
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorLoan, ChannelLoanForwardsOutputAndWritesTheBorrowersBytes) {
  Harness h;
  Board board(h.dir.path());
  h.spawn(h.settings());
  run_test(h.io, [&]() -> asio::awaitable<void> {
    {
      auto [data, out] = zarv_daemon::actor::LoanChannel::make(4);
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::LendChannel{"rfc2217", std::move(data), std::move(reply)});
      auto r = co_await answer.recv();
      EXPECT_TRUE(r && !*r && r->error() == "the port is not open, is already lent, or the request ended");
    }
    h.device(board.link);
    EXPECT_TRUE(co_await until([&] { return h.in_state<PS::Open>(); }));
    auto [data, out] = zarv_daemon::actor::LoanChannel::make(4);
    uint64_t id = 0;
    {
      auto [reply, answer] = LendReply::make();
      h.send(ActorMsg::LendChannel{"rfc2217", std::move(data), std::move(reply)});
      auto r = co_await answer.recv();
      CO_ASSERT_TRUE(r && *r);
      id = **r;
    }
    EXPECT_TRUE(h.status().lent);
    EXPECT_TRUE(h.in_state<PS::Open>());
    write_all(board.master(), "from board");
    auto chunk = co_await out.recv();
    EXPECT_EQ(chunk, "from board");
    EXPECT_TRUE(co_await until([&] { return h.recorded() == "from board"; }));
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::LoanWrite{"to board", id, std::move(done)});
      co_await acked.recv();
      EXPECT_TRUE(co_await until([&] { return drain(board.master()) == "to board"; }));
    }
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::LoanWrite{"wrong id", id + 1, std::move(done)});
      co_await acked.recv();
      auto [mark_done, mark_acked] = Ack::make();
      h.send(ActorMsg::LoanWrite{"mark", id, std::move(mark_done)});
      co_await mark_acked.recv();
      EXPECT_EQ(co_await read_through(board.master(), "mark"), "mark");
    }
    // A control acknowledgement says whether the device took the operation.
    struct ControlCase {
      const char* what;
      zarv_daemon::actor::ControlOp op;
      uint64_t id;
      bool applied;
    };
    using Op = zarv_daemon::actor::ControlOp;
    ControlCase cases[] = {
        {"purge", Op::Purge{false, false}, id, true},
        {"speed", Op::SetSpeed{9600}, id, true},
        {"another loan's id", Op::SetSpeed{19200}, id + 1, false},
    };
    for (auto& c : cases) {
      auto [done, acked] = zarv_daemon::actor::ControlAck::make();
      h.send(ActorMsg::LoanControl{std::move(c.op), c.id, std::move(done)});
      EXPECT_EQ(co_await acked.recv(), std::optional<bool>(c.applied)) << c.what;
    }
    // People's keystrokes are not written while lent.
    {
      auto [done, acked] = Ack::make();
      h.send(ActorMsg::HumanInput{"typed", std::move(done)});
      co_await acked.recv();
      auto [mark_done, mark_acked] = Ack::make();
      h.send(ActorMsg::LoanWrite{"mark", id, std::move(mark_done)});
      co_await mark_acked.recv();
      EXPECT_EQ(co_await read_through(board.master(), "mark"), "mark");
    }
    h.send(ActorMsg::EndLoan{id});
    EXPECT_TRUE(co_await until([&] { return !h.status().lent; }));
    EXPECT_TRUE(h.has_event("returned", "rfc2217"));
    auto end = co_await out.recv();
    EXPECT_FALSE(end);  // the borrower's channel ended
    EXPECT_TRUE(co_await h.stop());
  });
}

TEST(ActorLoan, ABorrowerThatStopsReadingLosesTheLoanButNoOutput) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    auto [data, out] = zarv_daemon::actor::LoanChannel::make(1);
    auto [reply, answer] = LendReply::make();
    h.send(ActorMsg::LendChannel{"slow", std::move(data), std::move(reply)});
    co_await answer.recv();
    write_all(board.master(), "one");
    EXPECT_TRUE(co_await until([&] { return h.recorded() == "one"; }));
    EXPECT_FALSE(h.clock->sleeping_beyond(1500ms));
    write_all(board.master(), "two");
    // The actor waits for the borrower to read, at most the 2 s it gives a borrower.
    EXPECT_TRUE(co_await until([&] { return h.clock->sleeping_beyond(1500ms); }));
    EXPECT_TRUE(h.status().lent);
    h.clock->advance(2s);
    EXPECT_TRUE(co_await until([&] { return !h.status().lent; }, 1000ms));
    EXPECT_TRUE(co_await until([&] { return h.recorded() == "onetwo"; }));
    EXPECT_TRUE(h.has_event("returned", "slow"));
  });
}

// Moves the clock a second at a time until nothing waits on it: true when that happens within
// `seconds` steps. (A flush handed to the blocking pool may take a moment of real time.)
asio::awaitable<bool> quiet_within(Harness& h, int seconds) {
  for (int i = 0; i <= seconds; ++i) {
    co_await h.handled();
    if (co_await until([&] { return h.clock->sleepers() == 0; }, 20ms)) co_return true;
    h.clock->advance(1s);
  }
  co_return false;
}

TEST(ActorIdle, AnIdlePortWaitsOnNoTimerAndOutputBringsBackTheOnceASecondStep) {
  with_open_port(port_settings(), [](Harness& h, Board& board) -> asio::awaitable<void> {
    // The open was journaled: its flush is handed over, then the port has nothing left to do.
    EXPECT_TRUE(co_await quiet_within(h, 50));
    co_await settle();
    EXPECT_EQ(h.clock->sleepers(), 0u);

    write_all(board.master(), "hello\r\n");
    EXPECT_TRUE(co_await until([&] { return h.status().head == 7; }));
    // The recording is flushed within a second of the write.
    EXPECT_TRUE(co_await until([&] { return h.clock->sleepers() == 1; }));
    EXPECT_FALSE(h.clock->sleeping_beyond(1s));
    EXPECT_TRUE(co_await quiet_within(h, 50));

    // A delegation runs out by the wall clock: while one holds, the step keeps running.
    auto [reply, answer] = OutcomeReply::make();
    uint64_t until_s = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                       3600;
    h.send(ActorMsg::GrantFloor{"agent-a", until_s, h.status().generation, std::move(reply)});
    auto granted = co_await answer.recv();
    CO_ASSERT_TRUE(granted && *granted);
    // Two waits: the delegation's idle limit, and the step that looks at its end each second.
    for (int i = 0; i < 10; ++i) {
      h.clock->advance(1s);
      co_await h.handled();
      EXPECT_EQ(h.clock->sleepers(), 2u) << "second " << i;
    }
  });
}

}  // namespace
}  // namespace actor_test
