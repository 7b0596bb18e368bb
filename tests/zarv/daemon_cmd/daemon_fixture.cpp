// `zarv daemon run` around a stand-in daemon, so tests can watch the output routing, the
// logger and the outcome rules without starting a real daemon.
//   daemon_fixture MODE [--log-file]
// MODE: ok (logs and returns), running (another daemon holds the lock), fail (start-up
// failure).
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "zarv/daemon_cmd/daemon_cmd.h"
#include "zarv/entry.h"

namespace {

using zarv_base::ErrorKind;
using zarv_base::Status;

boost::asio::awaitable<Status> stand_in(std::string mode, zarv_proto::Paths, boost::asio::thread_pool&) {
  spdlog::info("daemon started, pid {}", ::getpid());
  spdlog::debug("debug detail");
  std::printf("plain output\n");
  std::fflush(stdout);
  if (mode == "running") co_return zarv_base::fail(ErrorKind::AddrInUse, "the zarv daemon is already running");
  if (mode == "fail") {
    zarv_base::Error e(ErrorKind::PermissionDenied, "state directory must belong to this user");
    co_return zarv_base::fail(std::move(e));
  }
  co_return Status{};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "ok";
  bool log_file = argc > 2 && std::string(argv[2]) == "--log-file";
  zarv::daemon_cmd::DaemonMain daemon = [mode](zarv_proto::Paths p, boost::asio::thread_pool& pool) {
    return stand_in(mode, std::move(p), pool);
  };

  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  zarv_base::Result<uint8_t> result = zarv_base::fail(ErrorKind::Other, "did not finish");
  boost::asio::co_spawn(io, zarv::daemon_cmd::run_foreground(zarv_proto::Paths::from_env(), log_file, daemon, pool),
                        [&](std::exception_ptr, zarv_base::Result<uint8_t> r) { result = std::move(r); });
  io.run();
  if (result) return *result;
  auto report = zarv::report_failure(result.error(), false);
  std::fputs(report.err.c_str(), stderr);
  return 2;
}
