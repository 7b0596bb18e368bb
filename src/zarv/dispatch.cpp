#include "zarv/dispatch.h"

#include "zarv/daemon_cmd.h"

namespace zarv {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::Result;

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Commands that `--host` re-runs whole on the other machine (the others reach its daemon
// from here, or ignore the option).
bool runs_on_other_machine(const Cmd& c) {
  return std::visit(overloaded{
                        [](const cmd::Ls&) { return true; },
                        [](const cmd::Log&) { return true; },
                        [](const cmd::Audit&) { return true; },
                        [](const cmd::Yield&) { return true; },
                        [](const cmd::Agents&) { return true; },
                        [](const cmd::Unstick&) { return true; },
                        [](const cmd::Config&) { return true; },
                        [](const cmd::Daemon&) { return true; },
                        [](const cmd::Remote&) { return true; },
                        [](const cmd::Doctor&) { return true; },
                        [](const auto&) { return false; },
                    },
                    c);
}

std::string join_words(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

}  // namespace

Error not_available(const Cli& cli) {
  return Error(ErrorKind::Unsupported, command_name(cli) + " is not available yet");
}

std::optional<Error> precheck(const Cli& cli) {
  if (!cli.cmd) return std::nullopt;
  const Cmd& c = *cli.cmd;
  if (cli.host) {
    if (const auto* r = std::get_if<cmd::Remote>(&c); r && std::holds_alternative<cmd::remote::Add>(r->subcommand))
      return Error(ErrorKind::InvalidInput,
                   "`zarv remote add` configures local SSH targets in your remotes.toml and does not "
                   "accept --host");
    // The other machine makes its own checks.
    if (runs_on_other_machine(c)) return std::nullopt;
  }
  if (const auto* e = std::get_if<cmd::External>(&c); e && e->words.size() >= 2)
    return Error(ErrorKind::InvalidInput,
                 "unknown command `" + join_words(e->words) + "` (see `zarv --help`)");
  if (const auto* s = std::get_if<cmd::Send>(&c)) {
    int given = int(s->line.has_value()) + int(s->raw.has_value()) + int(s->ctrl.has_value());
    if (given != 1) return Error(ErrorKind::InvalidInput, "give one of --line, --raw, --ctrl");
  }
  if (const auto* l = std::get_if<cmd::Log>(&c)) {
    if (l->all) {
      if (l->port) return Error(ErrorKind::InvalidInput, "cannot combine a port name with --all");
      if (l->lines)
        return Error(ErrorKind::InvalidInput,
                     "--lines cannot be combined with --all (use --since instead, e.g. --since 10m "
                     "or --since start)");
      if (l->events)
        return Error(ErrorKind::InvalidInput, "--events is only supported for a single port (omit --all)");
    } else if (!l->port) {
      return Error(ErrorKind::InvalidInput, "which port? (`zarv log PORT`, or `zarv log --all`)");
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<uint8_t>> dispatch(Cli cli, zarv_proto::Paths paths,
                                                 boost::asio::thread_pool& blocking) {
  if (auto err = precheck(cli)) co_return zarv_base::fail(std::move(*err));
  if (cli.cmd && !(cli.host && runs_on_other_machine(*cli.cmd))) {
    if (const auto* d = std::get_if<cmd::Daemon>(&*cli.cmd)) {
      if (const auto* run = std::get_if<cmd::daemon::Run>(&d->subcommand))
        co_return co_await daemon_cmd::run_foreground(std::move(paths), run->log_file,
                                                      daemon_cmd::built_in_daemon(), blocking);
    }
  }
  // Every other command needs a part of the program that this build does not have yet.
  co_return zarv_base::fail(not_available(cli));
}

}  // namespace zarv
