#include "proto/paths.h"

#include <map>

#include <gtest/gtest.h>

using zarv_proto::Paths;

namespace {
zarv_base::EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(Paths, ResolveFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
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
      {{{"HOME", "/Users/x"}},
       "/Users/x/Library/Application Support/Zarv",
       "/Users/x/Library/Application Support/Zarv/run/human/human.sock",
       "/Users/x/Library/Application Support/Zarv/run/agent/agent.sock",
       "/Users/x/Library/Application Support/Zarv/daemon.lock", "/Users/x/.config/zarv/config.toml",
       "/Users/x/Library/Application Support/Zarv/ports", "/Users/x/Library/Logs/Zarv"},
      {{{"HOME", "/Users/x/"}},
       "/Users/x/Library/Application Support/Zarv",
       "/Users/x/Library/Application Support/Zarv/run/human/human.sock",
       "/Users/x/Library/Application Support/Zarv/run/agent/agent.sock",
       "/Users/x/Library/Application Support/Zarv/daemon.lock", "/Users/x/.config/zarv/config.toml",
       "/Users/x/Library/Application Support/Zarv/ports", "/Users/x/Library/Logs/Zarv"},
      {{{"HOME", ""}},
       "Library/Application Support/Zarv", "Library/Application Support/Zarv/run/human/human.sock",
       "Library/Application Support/Zarv/run/agent/agent.sock", "Library/Application Support/Zarv/daemon.lock",
       ".config/zarv/config.toml", "Library/Application Support/Zarv/ports", "Library/Logs/Zarv"},
      {{},
       "/Library/Application Support/Zarv", "/Library/Application Support/Zarv/run/human/human.sock",
       "/Library/Application Support/Zarv/run/agent/agent.sock", "/Library/Application Support/Zarv/daemon.lock",
       "/.config/zarv/config.toml", "/Library/Application Support/Zarv/ports", "/Library/Logs/Zarv"},
  };
  for (const auto& c : cases) {
    Paths p = Paths::from_env(env_of(c.env));
    SCOPED_TRACE(c.home);
    EXPECT_EQ(p.home.native(), c.home);
    EXPECT_EQ(p.human_socket.native(), c.human);
    EXPECT_EQ(p.agent_socket.native(), c.agent);
    EXPECT_EQ(p.lock.native(), c.lock);
    EXPECT_EQ(p.config.native(), c.config);
    EXPECT_EQ(p.ports.native(), c.ports);
    EXPECT_EQ(p.logs.native(), c.logs);
  }
}
