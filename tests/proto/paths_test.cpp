/*
 * Checks how the program's file locations follow from the environment. Each case puts a map of
 * variables behind a getter, so the real environment is neither read nor changed and the cases
 * cannot affect each other. The first test compares all the resolved paths; the second checks when
 * a given home counts as the default one and where the user's systemd units go.
 */
#include "proto/paths.h"

#include <map>

#include <gtest/gtest.h>

using zarv_proto::Paths;

namespace {
// The getter keeps its own copy of the map, so it stays valid after the argument is gone.
zarv_base::EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // A variable that is not set gives nullopt, while one set to nothing gives an empty string.
    // The cases rely on the difference: without HOME the state is /.local/state/zarv, with an
    // empty HOME it is the relative .local/state/zarv.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

// ZARV_HOME is taken as it stands: a relative path stays relative, ~ is not expanded, and an empty
// value still counts as set, which leaves names such as daemon.lock without a directory. It also
// holds the configuration, which otherwise lives apart from the state.
TEST(Paths, ResolveFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    // The expected texts, in the order the checks below use them. The two sockets have a directory
    // each, run/human and run/agent.
    const char *home, *human, *agent, *lock, *config, *ports, *logs;
  } cases[] = {
      {{{"ZARV_HOME", "/tmp/z"}, {"HOME", "/Users/x"}},
       "/tmp/z", "/tmp/z/run/human/human.sock", "/tmp/z/run/agent/agent.sock", "/tmp/z/daemon.lock",
       "/tmp/z/config.toml", "/tmp/z/ports", "/tmp/z/logs"},
      {{{"ZARV_HOME", "/tmp/z/"}},
       "/tmp/z/", "/tmp/z/run/human/human.sock", "/tmp/z/run/agent/agent.sock", "/tmp/z/daemon.lock",
       "/tmp/z/config.toml", "/tmp/z/ports", "/tmp/z/logs"},
      {{{"ZARV_HOME", ""}, {"HOME", "/Users/x"}},
       "", "run/human/human.sock", "run/agent/agent.sock", "daemon.lock", "config.toml", "ports", "logs"},
      {{{"ZARV_HOME", "rel/dir"}},
       "rel/dir", "rel/dir/run/human/human.sock", "rel/dir/run/agent/agent.sock", "rel/dir/daemon.lock",
       "rel/dir/config.toml", "rel/dir/ports", "rel/dir/logs"},
      {{{"ZARV_HOME", "~/z"}},
       "~/z", "~/z/run/human/human.sock", "~/z/run/agent/agent.sock", "~/z/daemon.lock",
       "~/z/config.toml", "~/z/ports", "~/z/logs"},
      {{{"HOME", "/h/x"}},
       "/h/x/.local/state/zarv", "/h/x/.local/state/zarv/run/human/human.sock",
       "/h/x/.local/state/zarv/run/agent/agent.sock", "/h/x/.local/state/zarv/daemon.lock",
       "/h/x/.config/zarv/config.toml", "/h/x/.local/state/zarv/ports", "/h/x/.local/state/zarv/logs"},
      {{{"HOME", "/h/x/"}},
       "/h/x/.local/state/zarv", "/h/x/.local/state/zarv/run/human/human.sock",
       "/h/x/.local/state/zarv/run/agent/agent.sock", "/h/x/.local/state/zarv/daemon.lock",
       "/h/x/.config/zarv/config.toml", "/h/x/.local/state/zarv/ports", "/h/x/.local/state/zarv/logs"},
      {{{"HOME", ""}},
       ".local/state/zarv", ".local/state/zarv/run/human/human.sock", ".local/state/zarv/run/agent/agent.sock",
       ".local/state/zarv/daemon.lock", ".config/zarv/config.toml", ".local/state/zarv/ports",
       ".local/state/zarv/logs"},
      {{},
       "/.local/state/zarv", "/.local/state/zarv/run/human/human.sock", "/.local/state/zarv/run/agent/agent.sock",
       "/.local/state/zarv/daemon.lock", "/.config/zarv/config.toml", "/.local/state/zarv/ports",
       "/.local/state/zarv/logs"},
      // The XDG variables, when absolute, move the state and the configuration apart.
      {{{"HOME", "/h/x"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c/"}},
       "/s/zarv", "/s/zarv/run/human/human.sock", "/s/zarv/run/agent/agent.sock", "/s/zarv/daemon.lock",
       "/c/zarv/config.toml", "/s/zarv/ports", "/s/zarv/logs"},
      // Empty or relative ones are ignored.
      {{{"HOME", "/h/x"}, {"XDG_STATE_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}},
       "/h/x/.local/state/zarv", "/h/x/.local/state/zarv/run/human/human.sock",
       "/h/x/.local/state/zarv/run/agent/agent.sock", "/h/x/.local/state/zarv/daemon.lock",
       "/h/x/.config/zarv/config.toml", "/h/x/.local/state/zarv/ports", "/h/x/.local/state/zarv/logs"},
      {{{"HOME", "/h/x"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", "c"}},
       "/h/x/.local/state/zarv", "/h/x/.local/state/zarv/run/human/human.sock",
       "/h/x/.local/state/zarv/run/agent/agent.sock", "/h/x/.local/state/zarv/daemon.lock",
       "/h/x/.config/zarv/config.toml", "/h/x/.local/state/zarv/ports", "/h/x/.local/state/zarv/logs"},
      // ZARV_HOME wins over them.
      {{{"ZARV_HOME", "/z"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}},
       "/z", "/z/run/human/human.sock", "/z/run/agent/agent.sock", "/z/daemon.lock", "/z/config.toml",
       "/z/ports", "/z/logs"},
  };
  for (const auto& c : cases) {
    Paths p = Paths::from_env(env_of(c.env));
    // Adds the expected home to each failure message, to help find the case in the table.
    SCOPED_TRACE(c.home);
    // native() compares the exact text. Comparing paths would treat a doubled slash as a single
    // one, so /tmp/z//run could pass for /tmp/z/run.
    EXPECT_EQ(p.home.native(), c.home);
    EXPECT_EQ(p.human_socket.native(), c.human);
    EXPECT_EQ(p.agent_socket.native(), c.agent);
    EXPECT_EQ(p.lock.native(), c.lock);
    EXPECT_EQ(p.config.native(), c.config);
    EXPECT_EQ(p.ports.native(), c.ports);
    EXPECT_EQ(p.logs.native(), c.logs);
  }
}

TEST(Paths, DefaultHomeAndUnitDirectory) {
  // Here home is an input, the directory being asked about, and not an expected result as in the
  // test above.
  struct Case {
    std::map<std::string, std::string> env;
    const char* home;
    // Extra slashes do not matter: /h//.local/state/zarv/ is still the default. The default moves
    // with XDG_STATE_HOME, so with /s set the place under HOME no longer counts.
    bool is_default;
    // The unit directory follows XDG_CONFIG_HOME, or else .config under HOME. Setting ZARV_HOME
    // does not move it.
    const char* units;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/state/zarv", true, "/h/.config/systemd/user"},
      {{{"HOME", "/h"}}, "/h//.local/state/zarv/", true, "/h/.config/systemd/user"},
      {{{"HOME", "/h"}}, "/h/.local/state", false, "/h/.config/systemd/user"},
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}}, "/s/zarv", true,
       "/c/systemd/user"},
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}}, "/h/.local/state/zarv", false, "/h/.config/systemd/user"},
      // ZARV_HOME set, even to the default place or to nothing: never the default.
      {{{"HOME", "/h"}, {"ZARV_HOME", "/h/.local/state/zarv"}}, "/h/.local/state/zarv", false,
       "/h/.config/systemd/user"},
      {{{"HOME", "/h"}, {"ZARV_HOME", ""}}, "/h/.local/state/zarv", false, "/h/.config/systemd/user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    // Both functions get the same variables, so a case also shows that the two answers are
    // independent: the unit directory can stay the same while the home stops being the default.
    EXPECT_EQ(zarv_proto::default_home(c.home, env_of(c.env)), c.is_default);
    EXPECT_EQ(zarv_proto::user_unit_dir(env_of(c.env)).native(), c.units);
  }
}
