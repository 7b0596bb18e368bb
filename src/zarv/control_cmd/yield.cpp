#include "zarv/control_cmd/yield.h"

#include <csignal>
#include <cstdio>
#include <optional>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "zarv/client/start.h"

namespace zarv::control_cmd {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_proto::Request;

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// SIGINT and SIGQUIT ignored for its lifetime; the dispositions from before come back after.
class TerminalSignalsIgnored {
 public:
  TerminalSignalsIgnored() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_before_);
    ::sigaction(SIGQUIT, &ignore, &quit_before_);
  }
  ~TerminalSignalsIgnored() {
    ::sigaction(SIGINT, &int_before_, nullptr);
    ::sigaction(SIGQUIT, &quit_before_, nullptr);
  }
  TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
  TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

 private:
  struct sigaction int_before_{};
  struct sigaction quit_before_{};
};

// Passes each SIGTERM and SIGHUP this process gets on to the child, until cancelled.
void forward_signals(asio::signal_set& signals, zarv_rt::Child& child) {
  signals.async_wait([&signals, &child](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    (void)child.kill(sig);
    forward_signals(signals, child);
  });
}

// Runs the program to its end with the terminal's signals left to it.
asio::awaitable<zarv_base::Result<zarv_rt::ExitStatus>> run_program(const std::vector<std::string>& cmd) {
  auto ex = co_await asio::this_coro::executor;
  TerminalSignalsIgnored ignored;
  asio::signal_set passed_on(ex, SIGTERM, SIGHUP);
  zarv_rt::SpawnOptions opts;
  opts.argv = cmd;
  opts.in = zarv_rt::Stdio::Inherit;
  auto child = zarv_rt::Child::spawn(ex, opts);
  if (!child) co_return fail(std::move(child.error()));
  forward_signals(passed_on, *child);
  auto status = co_await child->wait();
  passed_on.cancel();
  co_return status;
}

}  // namespace

uint8_t yield_status(const zarv_rt::ExitStatus& status) {
  if (status.code) return static_cast<uint8_t>(*status.code);
  return 1;
}

Task<uint8_t> yield_port(zarv_proto::Paths paths, std::string port, std::vector<std::string> cmd) {
  if (cmd.empty())
    co_return fail(ErrorKind::InvalidInput,
                   "what should run? `zarv yield PORT -- esptool.py --port /dev/ttyUSB0 write_flash …`");
  // Named values: g++ 12 destroys a defaulted argument or a temporary of a coroutine call twice.
  std::string label = "yield";
  client::StartOptions start;
  auto connected = co_await client::connect(paths, label, start);
  if (!connected) co_return fail(std::move(connected.error()));
  // The loan lasts exactly as long as this connection.
  std::optional<client::Conn> conn(std::move(*connected));
  Request lend = Request::Yield{port};
  if (auto st = co_await ok(*conn, lend); !st) co_return fail(std::move(st.error()));
  const std::string& program = cmd.front();
  say(fmt::format("[zarv] {} closed and lent to `{}`; it comes back when that exits\n", port, program));

  auto status = co_await run_program(cmd);
  // Closing the connection ends the loan; the daemon reopens the device on its own.
  conn.reset();
  say(fmt::format("[zarv] {} is back\n", port));
  if (!status) {
    // The system's reason alone after "running {}", without the spawn's own wording of it.
    zarv_base::Error why = status.error().os_error() ? zarv_base::Error::from_errno(status.error().os_error())
                                                     : std::move(status.error());
    co_return fail(std::move(why).add_context(fmt::format("running {}", program)));
  }
  co_return yield_status(*status);
}

}  // namespace zarv::control_cmd
