// `zarv config add|show`: naming ports and binding them to devices in the configuration.
#include "zarv/command.h"
#include "zarv/config_cmd/config_cmd.h"

namespace zarv::commands {

namespace config {
// Names ports and prints the configuration through a group word with two subcommands. The group's
// record is empty because its word alone is not a command; `add` and `show` carry the work and
// hand the paths to config_cmd.
struct Config {};
struct Add {
  std::string name;
  std::string from;
  // Stays empty when `--baud` is not given, so config_cmd::add can tell that apart from any number
  // typed.
  std::optional<uint32_t> baud;
  bool no_autostart = false;
};
struct Show {};

namespace {

// There is no `.run` here: calling the empty std::function would throw, and `.needs_subcommand` is
// what keeps the group from being run.
const Command<Config> config{{
    .place = 230,
    .word = "config",
    .about = "Name ports and bind them to devices",
    .needs_subcommand = true,
    .rerun_on_host = true,
}};

const Command<Add> add{{
    .place = 10,
    .word = "add",
    .about = "Name a plugged-in device: `zarv config add gw --from ttyUSB0`",
    .group = "config",
    .options =
        [](Options& o, Add& c) {
          o.arg("NAME", c.name, "The port's name, used in every other command (letters, digits, -, _, .)");
          // An omitted `--from` would otherwise leave an empty string in the plain field;
          // required() makes the parser refuse it.
          o.text("--from", c.from, "FROM", "The device node (see `zarv ls`)").required();
          o.number("--baud", c.baud, "BAUD", "Its speed (else the [defaults] baud)");
          o.flag("--no-autostart", c.no_autostart, "Don't keep it open and recording when nobody is attached");
        },
    .run =
        [](const Add& c, Context& ctx) {
          // The flag is negative but add takes the positive sense: without `--no-autostart` the
          // field is false and true is passed.
          return config_cmd::add(ctx.paths, c.name, c.from, c.baud, !c.no_autostart, ctx.blocking);
        },
}};

const Command<Show> show{{
    .place = 20,
    .word = "show",
    .about = "Print the config file",
    .group = "config",
    .run = [](const Show&, Context& ctx) -> RunResult { co_return config_cmd::show(ctx.paths); },
}};

}  // namespace
}  // namespace config
}  // namespace zarv::commands
