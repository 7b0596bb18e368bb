// `zarv exec PORT COMMAND...`: one command line on a console and its output. The pre-pass
// hands everything from the command's first word over unchanged.
#include "zarv/command.h"

namespace zarv::cmd {

struct Exec {
  std::string port;
  std::vector<std::string> command;  // at least one word
  std::string timeout = "30s";
  bool exit_code = false;
  uint32_t max_bytes = 16384;
  bool json = false;
};

namespace {
const Command<Exec> exec{{
    .place = 90,
    .word = "exec",
    .about = "Run one command line on a console and print its output. From a terminal you write as "
             "yourself; from an agent (no TTY, or $ZARV_AGENT set) it goes through policy and "
             "approvals",
    .options =
        [](Options& o, Exec& c) {
          o.arg("PORT", c.port);
          o.args("COMMAND", c.command, "The command line (quote it, or pass words after the port)").required();
          o.text("--timeout", c.timeout, "TIMEOUT");
          o.flag("--exit-code", c.exit_code, "Report the exit status (Linux shells)");
          o.number("--max-bytes", c.max_bytes, "MAX_BYTES");
          o.flag("--json", c.json);
        },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
