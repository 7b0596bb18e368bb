// `zarv daemon run|install|...`: running and managing the daemon.
#include "zarv/command.h"
#include "zarv/daemon_cmd/daemon_cmd.h"

namespace zarv::commands {

namespace daemon {
// Declares the commands that run, install and control the daemon. Their records hold at most one
// flag, and each subcommand's run function forwards to daemon_cmd with the paths from the context.
// They act on this machine's paths, not on ctx.target; for another machine the group is marked to
// have the whole command line run there. The enclosing namespace keeps short record names such as
// Run and Start apart from those of other commands.
struct Daemon {};
struct Run {
  // Says whether to log to the file, not where: the location has to come from the paths passed
  // along with it.
  bool log_file = false;
};
struct Install {
  bool at_boot = false;
};
struct Uninstall {};
struct Start {};
struct Stop {};
struct Restart {};
struct Status {};
struct Reload {};

namespace {

// As a group that needs a subcommand, it leaves `.run` empty; giving it one without clearing
// `.needs_subcommand` would have no effect.
const Command<Daemon> daemon{{
    .place = 240,
    .word = "daemon",
    .about = "Run or manage the daemon",
    .needs_subcommand = true,
    .rerun_on_host = true,
}};

// The designated initializers must follow the order of the fields in Spec, which is why the two
// daemon settings come after `.run`.
const Command<Run> run{{
    .place = 10,
    .word = "run",
    .about = "Run in the foreground (what your service manager runs)",
    .group = "daemon",
    .options = [](Options& o, Run& c) { o.flag("--log-file", c.log_file, "Append output to daemon.log in the state directory's logs"); },
    .run =
        [](const Run& r, Context& ctx) {
          // ctx.blocking is the pool that `.many_blocking_jobs` below is about: without that
          // setting the device opens and scans of all ports would have to share the small pool
          // meant for commands that await one job at a time.
          return daemon_cmd::run_foreground(ctx.paths, r.log_file, daemon_cmd::built_in_daemon(), ctx.blocking);
        },
    .many_blocking_jobs = true,
    .contains_faults = true,
}};

// A plain `daemon install` passes false for at_boot, so lingering has to be asked for with
// `--at-boot`.
const Command<Install> install{{
    .place = 20,
    .word = "install",
    .about = "Install as a systemd user unit (starts at login, restarted if it fails); --at-boot: "
             "also run it from boot without anyone logged in (lingering)",
    .group = "daemon",
    .options = [](Options& o, Install& c) { o.flag("--at-boot", c.at_boot, "Also run it from boot, with nobody logged in (lingering)"); },
    .run = [](const Install& i, Context& ctx) { return daemon_cmd::install(ctx.paths, i.at_boot); },
}};

const Command<Uninstall> uninstall{{
    .place = 30,
    .word = "uninstall",
    .about = "Remove the systemd user unit and stop the daemon",
    .group = "daemon",
    .run = [](const Uninstall&, Context& ctx) { return daemon_cmd::uninstall(ctx.paths); },
}};

// The `.place` values go up in tens, from 10 for `run` to 80 for `reload`; they set the order of
// the help listing, so a new subcommand can go between two others without renumbering.
const Command<Start> start{{.place = 40, .word = "start",
    .about = "Start the daemon in the background (through the systemd user unit when it is installed)", .group = "daemon",
    .run = [](const Start&, Context& ctx) { return daemon_cmd::start(ctx.paths); }}};
const Command<Stop> stop{{.place = 50, .word = "stop", .about = "Stop the daemon", .group = "daemon",
    .run = [](const Stop&, Context& ctx) { return daemon_cmd::stop(ctx.paths); }}};
const Command<Restart> restart{{.place = 60, .word = "restart", .about = "Stop the daemon and start it again", .group = "daemon",
    .run = [](const Restart&, Context& ctx) { return daemon_cmd::restart(ctx.paths); }}};
const Command<Status> status{{.place = 70, .word = "status",
    .about = "Say whether the daemon is running: its pid, version, uptime and ports", .group = "daemon",
    .run = [](const Status&, Context& ctx) { return daemon_cmd::status(ctx.paths); }}};

const Command<Reload> reload{{
    .place = 80,
    .word = "reload",
    .about = "Reread the config file",
    .group = "daemon",
    .run = [](const Reload&, Context& ctx) { return daemon_cmd::reload(ctx.paths); },
}};

}  // namespace
}  // namespace daemon
}  // namespace zarv::commands
