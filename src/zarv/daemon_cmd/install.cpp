// `zarv daemon install|uninstall`: the daemon as a systemd user unit.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "base/env.h"
#include "base/fmt.h"
#include "rt/process.h"
#include "store/files.h"
#include "zarv/daemon_cmd/daemon_cmd.h"
#include "zarv/service/systemd.h"
#include "zarv/service/unit.h"

namespace zarv::daemon_cmd {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One `systemctl --user` step that must succeed.
asio::awaitable<Status> step(std::vector<std::string> args) {
  // Copied before args is moved into the call, because both error messages below need it.
  std::string name = args.front();
  auto out = co_await service::systemctl(std::move(args));
  if (!out) co_return fail(std::move(out.error()).add_context(fmt::format("systemctl {} failed", name)));
  // systemctl ran but exited with a failure; the case above is that it couldn't be run at all.
  if (!out->status.success())
    co_return fail(ErrorKind::Other, fmt::format("systemctl {} failed: {}", name, service::first_line(*out)));
  co_return Status{};
}

// Directories that already exist are no error: create_directories then returns false with ec
// clear, so ec is what gets tested.
Status make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(zarv_base::Error::from_error_code(ec).add_context("creating " + dir.string()));
  return {};
}

}  // namespace

// Goes from checks to changes: the refusals and lookups come first, then a daemon running outside
// systemd is stopped, the log and unit files are written, and systemd is told to load and start
// the unit. A failing step ends the install there and earlier steps are not rolled back.
RunResult install(zarv_proto::Paths paths, bool at_boot, client::StartOptions opts) {
  auto env = zarv_base::process_env_getter();
  if (env("ZARV_HOME"))
    co_return fail(ErrorKind::InvalidInput, "ZARV_HOME is set: the systemd user unit is only for the default location");
  if (at_boot && !::isatty(STDIN_FILENO))
    co_return fail(ErrorKind::InvalidInput,
                   "running the daemon from boot may ask for your password, so it needs a person at a terminal");

  // Nothing is written unless the user manager answers.
  std::vector<std::string> call{"show-environment"};
  auto reach = co_await service::systemctl(std::move(call));
  if (!reach || !reach->status.success()) {
    // Either systemctl couldn't be run, and the error says why, or it ran and failed, and its
    // output does.
    std::string why = reach ? service::first_line(*reach) : reach.error().display();
    co_return fail(ErrorKind::Unsupported,
                   fmt::format("systemd's user manager isn't reachable ({}); run `zarv daemon run` from your service manager",
                               why));
  }

  std::error_code ec;
  // Resolves symbolic links to an absolute path for the unit, and fails if the program isn't
  // there. This comes before the running daemon is stopped, so such a failure leaves it running.
  std::filesystem::path exe = std::filesystem::canonical(opts.program, ec);
  if (ec) co_return fail(zarv_base::Error::from_error_code(ec).add_context("finding this program's path"));

  // With no unit yet, a running daemon was started some other way and would hold the daemon lock
  // against the unit's. With a unit in place, the restart step below replaces the unit's own
  // daemon.
  if (!service::unit_installed(paths, env)) {
    auto stopped = co_await stop_unmanaged(paths, opts.limits);
    if (!stopped) co_return fail(std::move(stopped.error()));
  }

  // Created here, private, before systemd appends to it.
  auto log_fd = client::open_daemon_log(paths);
  // Opened just to make the file exist; the descriptor is closed at once and the unit gets the
  // path.
  if (!log_fd) co_return fail(std::move(log_fd.error()));
  ::close(*log_fd);
  std::string log = client::daemon_log(paths).string();

  service::UnitSettings settings{exe.string(), {}, log};
  // A user service doesn't inherit variables exported in this shell, so they are written into the
  // unit. Values must be absolute: "/data/state" is passed on, while "state" or an empty value is
  // skipped.
  for (const char* var : {"XDG_STATE_HOME", "XDG_CONFIG_HOME"})
    if (auto v = env(var); v && !v->empty() && v->front() == '/') settings.environment.emplace_back(var, *v);
  auto text = service::unit_text(settings);
  if (!text) co_return fail(std::move(text.error()));

  std::filesystem::path unit = service::unit_file(env);
  // A user who has had no unit of their own may not have this directory yet.
  if (auto st = make_dirs(unit.parent_path()); !st) co_return fail(std::move(st.error()));
  if (auto st = zarv_store::atomic_write(unit, *text); !st)
    co_return fail(std::move(st.error()).add_context("writing " + unit.string()));

  // The order matters: systemd must reread its files before it can enable the new unit. The last
  // step is restart because it also starts a stopped unit, and makes a running one take up the new
  // settings.
  std::vector<std::vector<std::string>> steps;
  steps.push_back({"daemon-reload"});
  steps.push_back({"enable", service::UNIT_NAME});
  steps.push_back({"restart", service::UNIT_NAME});
  for (auto& args : steps)
    if (auto st = co_await step(std::move(args)); !st) co_return fail(std::move(st.error()));

  if (at_boot) {
    passwd* pw = ::getpwuid(::getuid());
    // A user without a passwd entry is named by number, such as "1000".
    std::string user = pw && pw->pw_name ? pw->pw_name : std::to_string(::getuid());
    zarv_rt::SpawnOptions o;
    o.argv = {"loginctl", "enable-linger", user};
    // loginctl shares this terminal, so that it can ask for a password and the person sees what it
    // prints.
    o.in = o.out = o.err = zarv_rt::Stdio::Inherit;
    auto ex = co_await asio::this_coro::executor;
    auto child = zarv_rt::Child::spawn(ex, o);
    if (!child) co_return fail(std::move(child.error()).add_context("running loginctl"));
    auto st = co_await child->wait();
    if (!st) co_return fail(std::move(st.error()));
    if (!st->success()) co_return fail(ErrorKind::Other, "loginctl enable-linger failed");
  }

  // A successful systemctl restart doesn't prove that the daemon answers, so success is printed
  // after this wait.
  if (auto st = co_await wait_up(paths, opts.limits); !st) co_return fail(std::move(st.error()));
  print(fmt::format("installed {} → {}\n", unit.string(), exe.string()));
  print(fmt::format("the daemon starts at login and is restarted if it fails; log: {}\n", log));
  if (at_boot) print("lingering is on: the daemon runs from boot, with or without anyone logged in\n");
  co_return uint8_t{0};
}

RunResult uninstall(zarv_proto::Paths paths, client::StartOptions opts) {
  auto env = zarv_base::process_env_getter();
  std::filesystem::path unit = service::unit_file(env);
  // Nothing to remove counts as success, so uninstalling twice is no error.
  if (!service::unit_installed(paths, env)) {
    print("no systemd user unit installed\n");
    co_return uint8_t{0};
  }
  // Whether it was running does not matter; the unit goes either way.
  std::vector<std::string> call{"disable", "--now", service::UNIT_NAME};
  (void)co_await service::systemctl(std::move(call));
  std::error_code ec;
  // remove returns false with ec clear when the file is already gone, which is accepted; a set ec
  // is a real failure.
  if (!std::filesystem::remove(unit, ec) && ec)
    co_return fail(zarv_base::Error::from_error_code(ec).add_context("removing " + unit.string()));
  // Makes systemd forget the unit whose file was just removed.
  std::vector<std::string> reload_call{"daemon-reload"};
  if (auto st = co_await step(std::move(reload_call)); !st) co_return fail(std::move(st.error()));
  // The result of the disable call was ignored, so this wait is what shows that the daemon has
  // stopped answering.
  if (auto st = co_await wait_down(paths, opts.limits); !st) co_return fail(std::move(st.error()));
  print(fmt::format("removed {} and stopped the daemon\n", unit.string()));
  co_return uint8_t{0};
}

}  // namespace zarv::daemon_cmd
