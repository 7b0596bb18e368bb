// A command declared the way every command file declares one (here a hidden `probe` group, so
// the listings and the golden transcript stay as they are): its options land in its record
// with their defaults, its help shows them, the dispatcher runs its run function and makes
// its checks, and --host follows its declaration.
#include <cstdlib>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zarv/command.h"
#include "zarv/dispatch.h"

namespace zarv::commands::probe {
namespace {

// The options lambda binds each field to an argument, and a field whose argument is missing keeps
// the value it has here.
struct Probe {
  std::optional<std::string> port;
  std::optional<std::string> label;
  // This initializer is also the default that help prints, so changing it breaks the expectations
  // on `count=3` and on `[default: 3]`.
  uint32_t count = 3;
  std::optional<std::vector<std::string>> ports;
  bool json = false;
};
struct Sub {
  std::vector<std::string> words;
};

// Nothing below hands this object to the parser, yet the tests reach it by typing `probe`:
// defining it at namespace scope is what makes the command known.
const Command<Probe> probe{{
    .place = 1000,
    .word = "probe",
    .about = "Test command",
    .options =
        [](Options& o, Probe& c) {
          o.arg("PORT", c.port);
          // The key replaces the flag's own name in describe's text, so `--label x` appears there
          // as `name="x"`.
          o.text("--label", c.label, "LABEL").key("name");
          o.number("-c,--count", c.count, "COUNT", "How many");
          o.list("--ports", c.ports, "PORTS");
          o.flag("--json", c.json);
        },
    .check = [](const Probe& p, const Cli&) -> std::optional<zarv_base::Error> {
      // An absent port compares unequal to "bad", so a line without PORT passes the check.
      if (p.port == "bad") return zarv_base::Error(zarv_base::ErrorKind::InvalidInput, "bad port");
      return std::nullopt;
    },
    .run = [](const Probe& p, Context&) -> RunResult { co_return uint8_t(p.count); },
    .hidden = true,
    .rerun_on_host = true,
}};

// The group places this word under `probe`, and describe nests its record inside the parent's as
// `subcommand=Sub{...}`.
const Command<Sub> sub{{
    .place = 10,
    .word = "sub",
    .group = "probe",
    .options = [](Options& o, Sub& c) { o.args("WORDS", c.words); },
}};

// The parser expects the program name first, as in argv, so tests pass only the words after it.
zarv::ParseResult probe_parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zarv");
  return zarv::parse_command_line(args);
}

// ADD_FAILURE does not stop the test, so a refused line yields an empty Cli and the caller carries
// on with it.
zarv::Cli probe_parsed(std::vector<std::string> args) {
  auto r = probe_parse(std::move(args));
  if (auto* e = std::get_if<zarv::ParseExit>(&r)) {
    ADD_FAILURE() << "refused: " << e->err;
    return {};
  }
  return std::get<zarv::Cli>(r);
}

zarv_base::Result<uint8_t> run(zarv::Cli cli) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  std::optional<zarv_base::Result<uint8_t>> out;
  boost::asio::co_spawn(io, zarv::dispatch(std::move(cli), zarv_proto::Paths::under("/nonexistent"), pool),
                        [&](std::exception_ptr, zarv_base::Result<uint8_t> r) { out = std::move(r); });
  // Returns once the coroutine has ended and its handler has filled `out`; reading `out` before
  // this would find it empty.
  io.run();
  pool.join();
  return out.value();
}

TEST(Registration, OptionsLandInTheRecordWithTheirDefaults) {
  EXPECT_EQ(zarv::describe(probe_parsed({"probe", "gw"})),
            R"(host=none Probe{port="gw" name=none count=3 ports=none json=false subcommand=none})");
  // A leading zero does not make the number octal or invalid: `07` gives 7. The comma splits `a,b`
  // into two ports.
  EXPECT_EQ(zarv::describe(probe_parsed({"probe", "gw", "--label", "x", "-c", "07", "--ports", "a,b", "--json"})),
            R"(host=none Probe{port="gw" name="x" count=7 ports=["a", "b"] json=true subcommand=none})");
  // `sub` is taken as the subcommand and not as PORT, so the parent's port stays none.
  EXPECT_EQ(zarv::describe(probe_parsed({"probe", "sub", "a", "b"})),
            R"(host=none Probe{port=none name=none count=3 ports=none json=false subcommand=Sub{words=["a", "b"]}})");
  EXPECT_TRUE(zarv::json_mode(probe_parsed({"probe", "gw", "--json"})));
  EXPECT_FALSE(zarv::json_mode(probe_parsed({"probe", "gw"})));
  EXPECT_EQ(zarv::command_name(probe_parsed({"probe", "sub"})), "probe sub");
  const zarv::Cli cli = probe_parsed({"probe", "gw", "-c", "5"});
  ASSERT_TRUE(cli.cmd);
  ASSERT_NE(cli.cmd->find<Probe>(), nullptr);
  EXPECT_EQ(cli.cmd->find<Probe>()->count, 5u);
  EXPECT_EQ(cli.cmd->find<Sub>(), nullptr);
}

TEST(Registration, HelpShowsTheDefaultAndHidesTheCommand) {
  auto help = std::get<zarv::ParseExit>(probe_parse({"probe", "--help"})).out;
  EXPECT_NE(help.find("How many [default: 3]"), std::string::npos) << help;
  EXPECT_NE(help.find("Usage: zarv probe [OPTIONS] [PORT]"), std::string::npos) << help;
  // Hiding affects only the top-level listing; the command's own help above still works.
  EXPECT_EQ(std::get<zarv::ParseExit>(probe_parse({"--help"})).out.find("probe"), std::string::npos);
}

TEST(Registration, DispatchRunsTheCommandAfterItsChecks) {
  auto r = run(probe_parsed({"probe", "gw", "-c", "9"}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 9);
  // Without the check, run would return the default count of 3, so getting the error shows that
  // the check stopped it.
  auto refused = run(probe_parsed({"probe", "bad"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "bad port");
  // With --host the whole command line is the other machine's, checks included.
  EXPECT_FALSE(zarv::precheck(probe_parsed({"--host", "h", "probe", "bad"})).has_value());
  // ...so it goes to ssh (here a program that does not exist) instead of running here.
  ::setenv("ZARV_SSH", "/nonexistent/ssh", 1);
  auto rerun = run(probe_parsed({"--host", "h", "probe", "gw"}));
  ::unsetenv("ZARV_SSH");
  ASSERT_FALSE(rerun);
  // `rfind` with position 0 tests for a prefix; the system's reason after the colon is left
  // uncompared.
  EXPECT_EQ(rerun.error().display().rfind("running /nonexistent/ssh: ", 0), 0u) << rerun.error().display();
}

}  // namespace
}  // namespace zarv::commands::probe
