// `zarv skill PORT`: what is known about a port's device, and proposing notes for it.
#include "zarv/command.h"
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "rt/blocking.h"
#include "zarv/agent_cmd/agent_cmd.h"

namespace zarv::commands {

struct Skill {
  std::string port;
  std::optional<std::string> propose;
  bool json = false;
};

namespace {

// The whole text of a file, or of standard input for "-".
zarv_base::Result<std::string> read_notes(const std::string& path) {
  if (path == "-") {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return zarv_base::fail_errno_ctx(EIO, "reading -");
    return all;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return zarv_base::fail_errno_ctx(errno, "reading " + path);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return zarv_base::fail_errno_ctx(err, "reading " + path);
  return all;
}

RunResult run_skill(const Skill& c, Context& ctx) {
  zarv_proto::Request r = zarv_proto::Request::ReadSkill{c.port};
  if (c.propose) {
    std::string path = *c.propose;
    // A named function object: g++ 12 frees a lambda temporary of a co_await expression twice.
    auto read = [path] { return read_notes(path); };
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
                 "Suggest the skill's notes from a Markdown file (`-`: stdin); a person reviews them");
          o.flag("--json", c.json);
        },
    .run = run_skill,
}};
}  // namespace

}  // namespace zarv::commands
