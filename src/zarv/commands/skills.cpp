// `zarv skills [show|publish|withdraw|drop]`: a person reviews the ports' skills and the notes
// agents propose for them.
#include "zarv/command.h"
#include "zarv/control_cmd/skills.h"

namespace zarv::commands {

namespace skills {
// Lets a person list, inspect, publish, withdraw or drop the skills of ports. Every command here
// passes its fields to a control_cmd function together with the context's target, rather than
// building a request for agent_cmd::run as `zarv skill` does. The subcommands join the word
// `skills` through `group`, and each works on a single port.
struct Skills {
  bool json = false;
};
struct Show {
  std::string port;
  bool proposal = false;
  bool json = false;
};
// An unset field has a meaning of its own: it falls back to the proposed text, then to the current
// one. Keep both optional, since an empty string would look like a given value.
struct Publish {
  std::string port;
  std::optional<std::string> notes;
  std::optional<std::string> description;
};
struct Withdraw {
  std::string port;
};
struct Drop {
  std::string port;
};

namespace {

// Unlike `remote`, this word has a `run` and does not need a subcommand: alone it prints the list.
const Command<Skills> skills{{
    .place = 125,
    .word = "skills",
    .about = "Review the ports' skills and the notes agents propose for them (a person's command)",
    .options = [](Options& o, Skills& c) { o.flag("--json", c.json); },
    .run = [](const Skills& c, Context& ctx) { return control_cmd::skills_list(ctx.target, c.json); },
}};

const Command<Show> show{{
    .place = 10,
    .word = "show",
    .about = "A port's skill: its current notes and, beside them, the notes an agent proposed",
    .group = "skills",
    .options =
        [](Options& o, Show& c) {
          o.arg("PORT", c.port, "The port whose skill it is");
          o.flag("--proposal", c.proposal, "Only the proposed notes, as proposed (to edit them)");
          o.flag("--json", c.json);
        },
    .check = [](const Show& c, const Cli&) -> std::optional<zarv_base::Error> {
      // The two outputs exclude each other: --proposal gives bare notes fit for editing, which a
      // JSON wrapping would spoil. Either flag alone passes.
      if (c.proposal && c.json)
        return zarv_base::Error(zarv_base::ErrorKind::InvalidInput, "--proposal prints the notes alone: no --json");
      return std::nullopt;
    },
    .run =
        [](const Show& c, Context& ctx) { return control_cmd::skills_show(ctx.target, c.port, c.proposal, c.json); },
}};

const Command<Publish> publish{{
    .place = 20,
    .word = "publish",
    .about = "Publish a port's skill to agents: the proposed notes as they are, or yours with --notes",
    .group = "skills",
    .options =
        [](Options& o, Publish& c) {
          o.arg("PORT", c.port, "The port whose skill it is");
          o.text("--notes", c.notes, "FILE",
                 "The notes to publish, from a Markdown file (`-`: stdin); else the proposed notes, else the "
                 "current ones");
          o.text("--description", c.description, "TEXT", "What the skill is for (else the proposed or current one)");
        },
    .run =
        [](const Publish& c, Context& ctx) {
          // `notes` is still a file name here, or `-` for standard input, not the text itself. The
          // blocking pool goes along with it; the other skills commands do not pass one.
          return control_cmd::skills_publish(ctx.target, c.port, c.notes, c.description, ctx.blocking);
        },
}};

const Command<Withdraw> withdraw{{
    .place = 30,
    .word = "withdraw",
    .about = "Take a port's skill away from agents (its notes and versions are kept)",
    .group = "skills",
    .options = [](Options& o, Withdraw& c) { o.arg("PORT", c.port, "The port whose skill it is"); },
    .run = [](const Withdraw& c, Context& ctx) { return control_cmd::skills_withdraw(ctx.target, c.port); },
}};

// Concerns the proposal alone; taking the published skill away from agents is what `withdraw`
// does.
const Command<Drop> drop{{
    .place = 40,
    .word = "drop",
    .about = "Drop the notes an agent proposed for a port",
    .group = "skills",
    .options = [](Options& o, Drop& c) { o.arg("PORT", c.port, "The port whose skill it is"); },
    .run = [](const Drop& c, Context& ctx) { return control_cmd::skills_drop(ctx.target, c.port); },
}};

}  // namespace
}  // namespace skills
}  // namespace zarv::commands
