#include "zarv/dispatch.h"

#include <thread>

#include "zarv/command.h"
#include "zarv/over_ssh.h"

namespace zarv {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::Result;

namespace {

// With --host, a command whose whole command line runs on the other machine (the others
// reach its daemon from here, or ignore the option).
bool runs_on_other_machine(const Cli& cli) {
  // No command word is `ls`, which runs there too.
  return cli.host && (!cli.cmd || cli.cmd->levels.front().def->rerun_on_host);
}

}  // namespace

size_t blocking_threads(const Cli& cli) {
  if (cli.cmd && !runs_on_other_machine(cli) && cli.cmd->leaf().def->many_blocking_jobs) {
    // Asio's own default size.
    const size_t cores = std::thread::hardware_concurrency();
    return cores == 0 ? 2 : 2 * cores;
  }
  return 2;
}

std::optional<Error> precheck(const Cli& cli) {
  if (!cli.cmd) return std::nullopt;
  if (cli.host)
    for (const Level& l : cli.cmd->levels)
      if (!l.def->refuses_host.empty()) return Error(ErrorKind::InvalidInput, l.def->refuses_host);
  // The other machine makes its own checks.
  if (runs_on_other_machine(cli)) return std::nullopt;
  for (const Level& l : cli.cmd->levels)
    if (auto err = l.def->check(l.record.get(), cli)) return err;
  return std::nullopt;
}

boost::asio::awaitable<Result<uint8_t>> dispatch(Cli cli, zarv_proto::Paths paths,
                                                 boost::asio::thread_pool& blocking) {
  if (auto err = precheck(cli)) co_return zarv_base::fail(std::move(*err));
  Context ctx{cli, paths, client::Target{paths, cli.host}, blocking};
  if (runs_on_other_machine(cli)) co_return co_await over_ssh(ctx.paths, *cli.host, own_arguments());
  if (!cli.cmd) {
    // No command word: `zarv ls`.
    for (const CommandDef* def : registered_commands())
      if (def->group.empty() && !def->bare && def->word == "ls") {
        std::shared_ptr<void> record = def->make();
        co_return co_await def->run(record.get(), ctx);
      }
    co_return zarv_base::fail(ErrorKind::Other, "internal error: this program has no `ls`");
  }
  const Level& leaf = cli.cmd->leaf();
  co_return co_await leaf.def->run(leaf.record.get(), ctx);
}

}  // namespace zarv
