// `zarv skill PORT`: what is known about a port's device, and proposing notes for it.
#include "zarv/command.h"

#include "rt/blocking.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

struct Skill {
  std::string port;
  std::optional<std::string> propose;
  bool json = false;
};

namespace {

RunResult run_skill(const Skill& c, Context& ctx) {
  zarv_proto::Request r = zarv_proto::Request::ReadSkill{c.port};
  if (c.propose) {
    std::string path = *c.propose;
    // A named function object: g++ 12 frees a lambda temporary of a co_await expression twice.
    auto read = [path] { return agent_cmd::read_notes(path); };
    auto notes = co_await zarv_rt::run_blocking(ctx.blocking, read);
    if (!notes) co_return zarv_base::fail(std::move(notes.error()));
    r = zarv_proto::Request::ProposeSkill{c.port, std::move(*notes), std::nullopt};
  }
  co_return co_await agent_cmd::run(std::move(r), ctx.target, agent_cmd::cli_role() == client::Role::Agent, c.json);
}
const Command<Skill> skill{{
    .place = 120,
    .word = "skill",
    .about = "What Zarv knows about a port's device (its skill); --propose suggests notes for it",
    .options =
        [](Options& o, Skill& c) {
          o.arg("PORT", c.port, "The port whose device it is about");
          o.text("--propose", c.propose, "FILE",
                 "Suggest the skill's notes from a Markdown file (`-`: stdin); a person reviews them "
                 "(`zarv skills`)");
          o.flag("--json", c.json);
        },
    .run = run_skill,
}};
}  // namespace

}  // namespace zarv::commands
