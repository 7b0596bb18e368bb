// `zarv log`: a port's recording, or every port's merged by time; reads the files directly.
#include "base/log.h"
#include "rt/blocking.h"
#include "zarv/command.h"
#include "zarv/log/log.h"

namespace zarv::commands {

struct Log {
  std::optional<std::string> port;
  bool all = false;
  std::optional<std::string> since;
  std::optional<uint32_t> lines;
  bool follow = false;
  bool ts = false;
  bool strip = false;
  bool events = false;
};

namespace {

std::optional<zarv_base::Error> check(const Log& l, const Cli&) {
  using zarv_base::Error;
  using zarv_base::ErrorKind;
  if (l.all) {
    if (l.port) return Error(ErrorKind::InvalidInput, "cannot combine a port name with --all");
    if (l.lines)
      return Error(ErrorKind::InvalidInput,
                   "--lines cannot be combined with --all (use --since instead, e.g. --since 10m "
                   "or --since start)");
    if (l.events)
      return Error(ErrorKind::InvalidInput, "--events is only supported for a single port (omit --all)");
  } else if (!l.port) {
    return Error(ErrorKind::InvalidInput, "which port? (`zarv log PORT`, or `zarv log --all`)");
  }
  return std::nullopt;
}

RunResult run(Log l, Context& ctx) {
  // Standard output is the recording's: what is said about its files goes to standard error.
  zarv_base::init_logging(std::nullopt);
  // Plain blocking reads and a 200 ms poll: the pool thread is this command's own. The work is
  // a named object: g++ 12 frees a lambda temporary of a co_await twice.
  auto paths = ctx.paths;
  std::function<zarv_base::Result<uint8_t>()> work;
  if (l.all) {
    work = [paths, since = l.since, follow = l.follow] { return log::run_all(paths, since, follow); };
  } else {
    log::Options o{l.since, l.lines, l.follow, l.ts, l.strip, l.events};
    work = [paths, port = *l.port, o] { return log::run(paths, port, o); };
  }
  co_return co_await zarv_rt::run_blocking(ctx.blocking, work);
}

const Command<Log> log{{
    .place = 30,
    .word = "log",
    .about = "Print a port's recording (works without the daemon)",
    .options =
        [](Options& o, Log& c) {
          o.arg("PORT", c.port, "Port name (omit with --all)");
          o.flag("--all", c.all, "Merge every port's recording by time");
          o.text("--since", c.since, "SINCE", "From when: 30s, 10m, 2h, 1d, start, or c:CURSOR");
          o.number("-n,--lines", c.lines, "LINES", "Last N lines (default 50 when --since isn't given)");
          o.flag("-f,--follow", c.follow, "Keep printing as new output arrives");
          o.flag("--ts", c.ts, "Prefix lines with their host receive time");
          o.flag("--strip", c.strip, "Remove terminal escape sequences and carriage returns");
          o.flag("--events", c.events, "Show connects, disconnects and other events inline");
        },
    .check = check,
    .run = run,
    .rerun_on_host = true,
}};

}  // namespace
}  // namespace zarv::commands
