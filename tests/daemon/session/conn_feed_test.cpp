// Consoles' sessions served in process against a real daemon whose port reads a
// pseudo-terminal: what each console is sent as the board prints, while the sessions' clock
// stands still or is moved by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/core/daemon.h"
#include "daemon/session/feed.h"
#include "daemon/session/role.h"
#include "daemon/session/session.h"
#include "serial/device_source.h"
#include "store/live_tail.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "session_rig.h"

namespace conn_feed_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv_daemon::Role;
using zarv_daemon::session::Link;
using zarv_daemon::session::Outbox;
using zarv_proto::Frame;
using zarv_proto::Reply;

// The board: one serial device whose node is the slave side of a pseudo-terminal.
class PtySource final : public zarv_daemon::source::DeviceSource {
 public:
  explicit PtySource(std::string path) : path_(std::move(path)) {}
  zarv_base::Result<std::vector<zarv_serial::discovery::SerialNode>> enumerate() override {
    zarv_serial::discovery::SerialNode n;
    n.registry_id = 1;
    n.name = "ttyT0";
    n.callout = path_;
    n.transport = zarv_serial::discovery::Builtin{};
    return std::vector<zarv_serial::discovery::SerialNode>{n};
  }
  zarv_base::Result<std::unique_ptr<zarv_serial::watch::Watch>> watch(std::function<void()>) override {
    return std::make_unique<zarv_serial::watch::Watch>();
  }
  zarv_base::Result<zarv_serial::recovery::Outcome> recover_usb(const zarv_serial::recovery::UsbRecovery&,
                                                                std::shared_ptr<std::atomic<bool>>) override {
    return std::unexpected(zarv_base::Error(zarv_base::ErrorKind::Other, "no hub here"));
  }

 private:
  std::string path_;
};

// What one console was sent: the data frames joined, checked to follow on, and the replies.
struct Screen {
  uint64_t from = 0;      // the position of the first byte it was sent
  std::string bytes;      // every byte it was sent, in order
  bool gap = false;       // a data frame did not follow on from the one before
  std::vector<Reply> replies;
  // Shared by every console of a test: counts the data frames sent to any of them.
  std::shared_ptr<uint64_t> sent;
  // For each data frame: where it ended, and its number in the count of all consoles'.
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  uint64_t end() const { return from + bytes.size(); }
  // The number of the frame that brought this console the byte at `position`.
  std::optional<uint64_t> frame_with(uint64_t position) const {
    for (auto [end, n] : frames)
      if (end > position) return n;
    return std::nullopt;
  }
};

class ScreenOutbox final : public Outbox {
 public:
  explicit ScreenOutbox(std::shared_ptr<Screen> s) : s_(std::move(s)) {}
  asio::awaitable<zarv_base::Status> reply(const Reply& r) override {
    if (auto* a = std::get_if<Reply::Attached>(&r.value)) s_->from = a->from;
    if (auto* k = std::get_if<Reply::Skipped>(&r.value)) {
      if (k->from != s_->end()) s_->gap = true;
      s_->from = k->to - s_->bytes.size();
    }
    s_->replies.push_back(r);
    co_return zarv_base::Status{};
  }
  asio::awaitable<zarv_base::Status> data(uint64_t position, std::string_view bytes) override {
    if (position != s_->end()) s_->gap = true;
    s_->bytes += bytes;
    s_->frames.emplace_back(s_->end(), ++*s_->sent);
    co_return zarv_base::Status{};
  }

 private:
  std::shared_ptr<Screen> s_;
};

struct Console {
  std::optional<zarv_rt::Bounded<Frame>::Sender> frames;
  zarv_rt::Watch<bool>::Sender gone;
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();

  void send(std::string json) { (void)frames->try_send(Frame{Frame::Json{std::move(json)}}); }
  void type(std::string bytes) { (void)frames->try_send(Frame{Frame::Data{0, std::move(bytes)}}); }
  bool attached() const {
    for (const auto& r : screen->replies)
      if (std::holds_alternative<Reply::Attached>(r.value)) return true;
    return false;
  }
};

class ConnFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    std::string path = ::ttyname(slave);
    // The slave stays open here, so the terminal lives on between the daemon's opens.
    slave_ = slave;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

    paths_ = zarv_proto::Paths::under(tmp_.path() / "h");
    fs::create_directories(paths_.ports);
    std::ofstream(paths_.config) << "[ports.board]\nmatch = { path = \"ttyT0\" }\nautostart = true\n";
    auto d = zarv_daemon::daemon::Daemon::start(paths_, std::make_shared<PtySource>(path), io_.get_executor(), pool_);
    ASSERT_TRUE(d) << d.error().display();
    daemon_ = *d;
    ASSERT_TRUE(run_until([&] {
      auto hs = daemon_->handles();
      return !hs.empty() && std::holds_alternative<zarv_proto::PortState::Open>(hs[0].status.borrow().state.value);
    })) << "the port did not open";
    port_ = daemon_->handles()[0];
  }

  void TearDown() override {
    consoles_.clear();
    if (daemon_) session_rig::shut_down(io_, daemon_);
    port_.reset();
    daemon_.reset();
    io_.run_for(20ms);
    pool_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // A console attached to the board from `from` (JSON), its session on `clock_`.
  Console& attach(const std::string& from, zarv_daemon::session::SessionLimits limits = {}, bool read_only = true) {
    auto [ftx, frx] = zarv_rt::Bounded<Frame>::make(zarv_daemon::session::FRAME_QUEUE);
    auto [gtx, grx] = zarv_rt::Watch<bool>::make(false);
    consoles_.push_back(std::make_unique<Console>(Console{std::move(ftx), std::move(gtx)}));
    Console& c = *consoles_.back();
    c.screen->sent = sent_;
    Link link{std::make_unique<ScreenOutbox>(c.screen), {}, std::move(frx), std::move(grx), 1, std::nullopt};
    zarv_daemon::session::SessionDeps deps{clock_, limits};
    asio::co_spawn(
        io_,
        [](Link link, zarv_daemon::daemon::Daemon::Shared d,
           zarv_daemon::session::SessionDeps deps) -> asio::awaitable<void> {
          (void)co_await zarv_daemon::session::session(std::move(link), std::move(d), Role::Human, std::move(deps));
        }(std::move(link), daemon_, std::move(deps)),
        asio::detached);
    c.send(R"({"type":"hello","proto":1,"client":"test"})");
    c.send(R"({"type":"attach","port":"board","from":)" + from + R"(,"read_only":)" +
           (read_only ? "true" : "false") + "}");
    EXPECT_TRUE(run_until([&] { return c.attached(); })) << "the console did not attach";
    return c;
  }

  // The board prints `bytes`; returns once the port has recorded them.
  void print(std::string_view bytes) {
    uint64_t want = head() + bytes.size();
    while (!bytes.empty()) {
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
      else ASSERT_TRUE(n < 0 && errno == EAGAIN) << "writing to the terminal failed";
      io_.run_for(1ms);
    }
    ASSERT_TRUE(run_until([&] { return head() >= want; })) << "the port did not record the output";
  }
  uint64_t head() const { return port_->status.borrow().head; }

  // Runs the io thread until `pred` holds (at most 20 s of real time: a loaded machine is slow).
  template <class Pred>
  bool run_until(Pred pred, std::chrono::milliseconds within = 20s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!pred() && std::chrono::steady_clock::now() < end) io_.run_for(2ms);
    return pred();
  }

  zarv_test::TempDir tmp_{"zcf", "/tmp"};
  int master_ = -1, slave_ = -1;
  zarv_proto::Paths paths_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  zarv_daemon::daemon::Daemon::Shared daemon_;
  std::optional<zarv_daemon::daemon::PortHandle> port_;
  std::shared_ptr<zarv_test::TestClock> clock_ = std::make_shared<zarv_test::TestClock>(zarv_test::TestClock::Frozen{});
  std::vector<std::unique_ptr<Console>> consoles_;
  std::shared_ptr<uint64_t> sent_ = std::make_shared<uint64_t>(0);
};

// Lines of text that never repeat a pattern (the port drops fast periodic output as a driver
// fault), `n` bytes in all.
std::string text(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    s += std::to_string(rng());
    s += rng() % 4 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// Consoles at the head are sent each piece of output as it is recorded, however many watch:
// no time has to pass. A console catching up on its backlog from the files gets one chunk
// per slot of the session's clock, and exactly the recording's bytes either way.
TEST_F(ConnFeed, LiveConsolesAreFedAtOnceAndOnlyABacklogWaitsForItsSlot) {
  std::mt19937 rng(44);
  // A backlog larger than the window in memory, so that a console from the start reads files.
  const size_t backlog = zarv_store::TAIL_BYTES + 3 * zarv_daemon::session::MAX_CHUNK;
  std::string all;
  for (size_t done = 0; done < backlog; done += 16384) {
    std::string piece = text(rng, 16384);
    print(piece);
    all += piece;
  }
  ASSERT_EQ(head(), all.size()) << "the recording holds every byte printed";

  std::vector<Console*> live;
  for (int i = 0; i < 4; ++i) live.push_back(&attach(R"({"kind":"head"})"));
  Console& behind = attach(R"({"kind":"start"})");
  ASSERT_EQ(behind.screen->from, 0u);

  // Nothing moves the clock: every piece still reaches every live console.
  for (int piece = 0; piece < 40; ++piece) {
    std::string bytes = text(rng, 1 + rng() % 300);
    print(bytes);
    all += bytes;
    ASSERT_TRUE(run_until([&] {
      for (Console* c : live)
        if (c->screen->end() < all.size()) return false;
      return true;
    })) << "a console at the head waited for time to pass (piece " << piece << ")";
  }
  for (Console* c : live) {
    EXPECT_FALSE(c->screen->gap);
    EXPECT_EQ(c->screen->bytes, all.substr(c->screen->from)) << "a live console sees the recording's bytes";
  }

  // The console from the start got one chunk from the files and waits for its slot.
  EXPECT_EQ(behind.screen->bytes.size(), zarv_daemon::session::MAX_CHUNK);
  const auto slot = zarv_daemon::session::feed_gap(consoles_.size());
  ASSERT_GT(slot, 0ms);
  for (int turn = 0; turn < 200 && behind.screen->end() < all.size(); ++turn) {
    uint64_t had = behind.screen->end();
    clock_->advance(slot);
    ASSERT_TRUE(run_until([&] { return behind.screen->end() > had; })) << "its slot came and nothing was sent";
  }
  EXPECT_FALSE(behind.screen->gap);
  EXPECT_EQ(behind.screen->end(), all.size());
  EXPECT_EQ(behind.screen->bytes, all.substr(behind.screen->from)) << "the backlog is the recording's bytes";
}

// A flood beyond what the port's consoles may be sent together: while the clock stands still
// each console gets its burst and one write; once it has earned more it resumes at the newest
// bytes with the rest announced as skipped, and still sees only the recording's bytes.
TEST_F(ConnFeed, AFloodBeyondTheConsolesShareReachesThemInSlices) {
  std::mt19937 rng(45);
  zarv_daemon::session::SessionLimits limits;
  limits.fan_out = {512 * 1024, 128 * 1024};  // two consoles: 256 KiB/s and 64 KiB at once each
  Console& a = attach(R"({"kind":"head"})", limits);
  Console& b = attach(R"({"kind":"head"})", limits);
  const uint64_t start = head();
  std::string all;
  for (int i = 0; i < 64; ++i) {
    std::string piece = text(rng, 16384);
    print(piece);
    all += piece;
  }
  const uint64_t one_write = zarv_daemon::session::MAX_BATCH;
  for (Console* c : {&a, &b}) {
    EXPECT_LE(c->screen->bytes.size(), 64 * 1024 + one_write) << "more than its share while no time passed";
    EXPECT_FALSE(c->screen->gap);
  }
  clock_->advance(2s);
  ASSERT_TRUE(run_until([&] { return a.screen->end() == head() && b.screen->end() == head(); }))
      << "once it earned more, a console reaches the head";
  for (Console* c : {&a, &b}) {
    bool skipped = false;
    for (const auto& r : c->screen->replies)
      if (auto* k = std::get_if<Reply::Skipped>(&r.value)) skipped = k->to == head() - one_write && k->cause == "shared";
    EXPECT_TRUE(skipped) << "it resumed at the newest bytes and said what it skipped, and why";
    EXPECT_FALSE(c->screen->gap);
    EXPECT_EQ(c->screen->bytes.substr(c->screen->bytes.size() - one_write), all.substr(all.size() - one_write));
    EXPECT_EQ(c->screen->bytes.substr(0, 16384), all.substr(0, 16384)) << "its first bytes were the flood's";
  }
  EXPECT_EQ(head(), start + all.size());
}

// The console whose person typed is sent the echo before the port's other consoles, even when
// it joined last, so a shared board answers its typist as if nobody else watched; the others
// are sent the same bytes right after.
TEST_F(ConnFeed, TheConsoleThatTypedIsSentItsEchoFirst) {
  std::vector<Console*> viewers;
  for (int i = 0; i < 6; ++i) viewers.push_back(&attach(R"({"kind":"head"})"));
  Console& typist = attach(R"({"kind":"head"})", {}, false);
  for (char key : std::string("ls -l")) {
    uint64_t at = head();
    typist.type(std::string(1, key));
    // The board echoes what it reads.
    std::string got;
    ASSERT_TRUE(run_until([&] {
      char c;
      if (::read(master_, &c, 1) == 1) got += c;
      return !got.empty();
    })) << "the keystroke did not reach the board";
    ASSERT_EQ(got, std::string(1, key));
    print(got);
    ASSERT_TRUE(run_until([&] {
      for (auto& c : consoles_)
        if (c->screen->end() <= at) return false;
      return true;
    })) << "a console was not sent the echo";
    auto first = typist.screen->frame_with(at);
    ASSERT_TRUE(first.has_value());
    for (Console* v : viewers) EXPECT_LT(*first, v->screen->frame_with(at).value()) << "the echo of " << key;
  }
  for (auto& c : consoles_) {
    EXPECT_FALSE(c->screen->gap);
    EXPECT_EQ(c->screen->bytes, "ls -l");
  }
}

}  // namespace conn_feed_test
