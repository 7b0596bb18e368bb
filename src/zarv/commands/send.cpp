// `zarv send PORT`: type a line, escaped raw bytes or one control key into a console.
#include "zarv/command.h"

namespace zarv::cmd {

struct Send {
  std::string port;
  std::optional<std::string> line;
  std::optional<std::string> raw;
  std::optional<char32_t> ctrl;  // exactly one Unicode scalar
  bool json = false;
};

namespace {
const Command<Send> send{{
    .place = 100,
    .word = "send",
    .about = "Type into a console: --line TEXT, --raw ESCAPED, or --ctrl KEY",
    .options =
        [](Options& o, Send& c) {
          o.arg("PORT", c.port);
          Field line = o.text("--line", c.line, "LINE");
          Field raw = o.text("--raw", c.raw, "RAW");
          Field ctrl = o.character("--ctrl", c.ctrl, "CTRL");
          o.one_of({line, raw, ctrl});
          o.flag("--json", c.json);
        },
    .check = [](const Send& s, const Cli&) -> std::optional<zarv_base::Error> {
      if (int(s.line.has_value()) + int(s.raw.has_value()) + int(s.ctrl.has_value()) == 1)
        return std::nullopt;
      return zarv_base::Error(zarv_base::ErrorKind::InvalidInput, "give one of --line, --raw, --ctrl");
    },
    .run = not_available_yet,
}};
}  // namespace

}  // namespace zarv::cmd
