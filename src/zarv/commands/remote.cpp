// `zarv remote ...`: machines this one reaches over SSH, and the keys and tokens that reach it.
#include "zarv/command.h"
#include "zarv/remote/remote.h"

namespace zarv::commands {

namespace remote {
// Groups the subcommands that manage remote access under the word `remote`. Each subcommand has
// its own options struct and passes the fields to a function of zarv::remote. None of them uses
// the context's target: those that need context take its paths, and `grant` takes none. Some of
// those functions return a RunResult that is passed straight on, others a plain result that a
// small coroutine wraps.
struct Remote {};
struct Add {
  std::string name;
  std::string ssh;
};
// The role is passed on as typed. The words differ from a token's: a grant may be `human`, a token
// `owner`.
struct Grant {
  std::string name;
  std::string role;
  std::string pubkey;  // a file path, not checked by the parser
  std::optional<std::vector<std::string>> ports;
};
// `expires` and `ports` stay unset when their options are absent, so zarv::remote::token can tell
// "not given" from a given value.
struct Token {
  std::string name;
  std::string role;
  std::optional<std::string> expires;
  std::optional<std::vector<std::string>> ports;
};
struct List {};
struct Revoke {
  std::string name;
};
struct Off {};
struct On {};

namespace {

// Has no `run` of its own, hence needs_subcommand. Its word is what the others name in `group`,
// and their `place` values, 10 to 70, are separate from its 250.
const Command<Remote> remote{{
    .place = 250,
    .word = "remote",
    .about = "Remote access: other machines you reach, keys and tokens that reach this one",
    .needs_subcommand = true,
    .rerun_on_host = true,
}};

// The call must be spelled zarv::remote::add: inside this namespace a bare `remote::` finds
// zarv::commands::remote, where `add` is this very object.
const Command<Add> add{{
    .place = 10,
    .word = "add",
    .about = "Remember a bench machine: zarv remote add lab --ssh pi@lab.local",
    .group = "remote",
    .options =
        [](Options& o, Add& c) {
          o.arg("NAME", c.name, "The name to reach it by (--host NAME, NAME:PORT)");
          o.text("--ssh", c.ssh, "SSH", "How ssh reaches it: user@host or an ssh alias").required();
        },
    .run =
        [](const Add& c, Context& ctx) { return zarv::remote::add(ctx.paths, c.name, c.ssh); },
    .refuses_host = "`zarv remote add` configures local SSH targets in your remotes.toml and does not "
                    "accept --host",
}};

// The lambda names RunResult as its return type because co_return needs a coroutine type. Its
// parameters are references, which a coroutine does not copy, so the options must outlive the run.
const Command<Grant> grant{{
    .place = 20,
    .word = "grant",
    .about = "Let a key reach this machine's zarv as agent/viewer/human only (forced command, no shell)",
    .group = "remote",
    .options =
        [](Options& o, Grant& c) {
          o.arg("NAME", c.name, "The grant's name, which `remote list` shows and `remote revoke` takes");
          o.text("--role", c.role, "ROLE", "agent, viewer, or human").required();
          o.path("--pubkey", c.pubkey, "PUBKEY", "The public key file (e.g. ci.pub)").required();
          o.list("--ports", c.ports, "PORTS", "Only these ports (comma-separated)");
        },
    .run =
        [](const Grant& c, Context&) -> RunResult { co_return zarv::remote::grant(c.name, c.role, c.pubkey, c.ports); },
}};

const Command<Token> token{{
    .place = 30,
    .word = "token",
    .about = "Create an HTTP token (web terminal / remote MCP); printed once",
    .group = "remote",
    .options =
        [](Options& o, Token& c) {
          o.arg("NAME", c.name, "The token's name, which `remote list` shows and `remote revoke` takes; an existing one is replaced");
          o.text("--role", c.role, "ROLE", "owner, viewer, or agent").required();
          o.text("--expires", c.expires, "EXPIRES", "e.g. 7d, 12h");
          o.list("--ports", c.ports, "PORTS", "Only these ports (comma-separated)");
        },
    .run =
        [](const Token& c, Context& ctx) -> RunResult {
          co_return zarv::remote::token(ctx.paths, c.name, c.role, c.expires, c.ports);
        },
}};

const Command<List> list{{
    .place = 40,
    .word = "list",
    .about = "Remotes, key grants, tokens, listeners",
    .group = "remote",
    .run =
        [](const List&, Context& ctx) -> RunResult { co_return co_await zarv::remote::list(ctx.paths); },
}};

// One name covers both kinds of access: a key grant and a token both called `ci` go with a single
// `remote revoke ci`.
const Command<Revoke> revoke{{
    .place = 50,
    .word = "revoke",
    .about = "Remove a key grant and/or token, and drop its live sessions",
    .group = "remote",
    .options = [](Options& o, Revoke& c) {
      o.arg("NAME", c.name, "The key grant or token to remove (see `zarv remote list`)");
    },
    .run =
        [](const Revoke& c, Context& ctx) -> RunResult { co_return zarv::remote::revoke(ctx.paths, c.name); },
}};

const Command<Off> off{{
    .place = 60,
    .word = "off",
    .about = "Kill switch: drop every remote session, close every listener",
    .group = "remote",
    .run =
        [](const Off&, Context& ctx) { return zarv::remote::off(ctx.paths); },
}};

// Counterpart of `off`; neither takes options, so their structs are empty and serve only to give
// each Command its own type.
const Command<On> on{{
    .place = 70,
    .word = "on",
    .about = "Switch remote access back on after `remote off`",
    .group = "remote",
    .run = [](const On&, Context& ctx) { return zarv::remote::on(ctx.paths); },
}};

}  // namespace
}  // namespace remote
}  // namespace zarv::commands
