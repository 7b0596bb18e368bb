// The skill requests against a real daemon object with no ports: an agent's proposal never
// waits behind the person's save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/core/daemon.h"
#include "daemon/session/deps.h"
#include "daemon/session/skills.h"
#include "serial/device_source.h"
#include "session_rig.h"
#include "skills/files.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv_proto::Reply;
using zarv_proto::Request;

class SkillRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zsk" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sys/class/tty");
    fs::create_directories(dir_ / "dev");
    auto paths = zarv_proto::Paths::under(dir_ / "h");
    fs::create_directories(paths.ports);
    auto source = std::make_shared<zarv_daemon::source::SysfsSource>(
        zarv_serial::discovery::Roots{(dir_ / "sys").string(), (dir_ / "dev").string()});
    auto d = zarv_daemon::daemon::Daemon::start(paths, source, io_.get_executor(), pool_);
    ASSERT_TRUE(d) << d.error().display();
    daemon_ = *d;
  }
  void TearDown() override {
    if (daemon_) session_rig::shut_down(io_, daemon_);
    daemon_.reset();
    pool_.join();
    fs::remove_all(dir_);
  }
  template <class Pred>
  bool run_until(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) io_.run_for(5ms);
    return pred();
  }
  // An agent's proposal for a port that does not exist.
  std::string propose() {
    auto got = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(
        io_,
        [](zarv_daemon::daemon::Daemon::Shared d, std::shared_ptr<std::optional<Reply>> got) -> asio::awaitable<void> {
          // Named, not temporaries inside the co_await (g++ 12 destroys those twice).
          Request::ProposeSkill r{"nope", "notes", {}};
          std::string principal = "claude#7";
          auto deps = zarv_daemon::session::skill_deps(d);
          auto call = zarv_daemon::session::skill_requests::propose(std::move(deps), std::move(principal), std::move(r));
          *got = co_await std::move(call);
        }(daemon_, got),
        asio::detached);
    EXPECT_TRUE(run_until([&] { return got->has_value(); }));
    auto* e = got->has_value() ? std::get_if<Reply::Error>(&(**got).value) : nullptr;
    return e ? e->message : "no error";
  }
  // The person's save of `port`'s skill: the refusal's text, or the reply's kind.
  std::string save(std::string port, bool publish) {
    auto got = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(
        io_,
        [](zarv_daemon::daemon::Daemon::Shared d, std::shared_ptr<std::optional<Reply>> got, std::string port,
           bool publish) -> asio::awaitable<void> {
          Request::SaveSkill r{std::move(port), std::nullopt, "notes", publish};
          std::string principal = "human";
          auto deps = zarv_daemon::session::skill_deps(d);
          auto call = zarv_daemon::session::skill_requests::save(std::move(deps), std::move(principal), std::move(r));
          *got = co_await std::move(call);
        }(daemon_, got, std::move(port), publish),
        asio::detached);
    EXPECT_TRUE(run_until([&] { return got->has_value(); }));
    if (!got->has_value()) return "no reply";
    if (auto* e = std::get_if<Reply::Error>(&(**got).value)) return e->message;
    return std::string((**got).tag());
  }
  // A skill left published by a port that is no longer configured.
  void published(const std::string& port) {
    zarv_daemon::skills::Saved saved;
    saved.published = true;
    saved.version = 1;
    fs::path d = daemon_->skills().dir(port);
    fs::create_directories(d);
    std::ofstream(d / zarv_daemon::skills::SAVED_FILE) << saved.to_json_pretty();
  }

  fs::path dir_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  zarv_daemon::daemon::Daemon::Shared daemon_;
};

TEST_F(SkillRequests, AProposalDuringASaveIsRefusedAtOnce) {
  EXPECT_EQ(propose(), "no port named nope");
  auto guard = daemon_->skills().save_lock().try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(propose(), "skills are being updated; try the suggestion again");
  guard.reset();
  EXPECT_EQ(propose(), "no port named nope");
}

// Two port names that fold to one skill name cannot both be published: agents would see one
// folder for two devices.
TEST_F(SkillRequests, PublishingASkillNameAnotherPublishedPortHoldsIsRefused) {
  published("lab_1");
  published("lab-1");
  struct Row {
    const char* port;
    bool publish;
    std::string expect;
  };
  const Row rows[] = {
      {"lab-1", true, "cannot publish `lab-1`: its skill name `board-lab-1` collides with already-published port `lab_1`"},
      {"lab_1", true, "cannot publish `lab_1`: its skill name `board-lab-1` collides with already-published port `lab-1`"},
      {"lab-1", false, "skill"},  // taking it from agents collides with nothing
      {"lab_1", true, "skill"},   // nor does publishing once the other is taken away
  };
  for (const Row& r : rows) EXPECT_EQ(save(r.port, r.publish), r.expect) << r.port << " " << r.publish;
}

}  // namespace
