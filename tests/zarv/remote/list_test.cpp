// `zarv remote list` at a fixed time over files written here, and `--expires`.
#include <gtest/gtest.h>

#include "access/tokens.h"
#include "support/temp_dir.h"
#include "zarv/remote/remote.h"

namespace {

using zarv_daemon::tokens::TokenEntry;
using zarv_test::TempDir;
using zarv_test::write_file;

// In seconds since 1970. Every expiry below is an offset from it, so the expected texts do not
// depend on the real clock.
constexpr uint64_t NOW = 1'800'000'000;

// State directory and home are separate folders under one temporary directory. `tmp` must stay the
// first member, because `paths` and `home` are initialized from it in declaration order.
struct Files {
  TempDir tmp;
  zarv_proto::Paths paths = zarv_proto::Paths::under(tmp.path() / "state");
  std::filesystem::path home = tmp.path() / "home";
  std::optional<zarv_proto::remote::RemoteState> daemon;  // the running daemon's overview
  Files() {
    std::filesystem::create_directories(paths.home);
    std::filesystem::create_directories(home / ".ssh");
  }
  // Without `ok` a failed listing fails the test; with it the caller judges the outcome. The text
  // written before a failure is returned either way.
  std::string list(std::optional<uint64_t> now = NOW, bool* ok = nullptr) {
    std::string out;
    auto st = zarv::remote::list_into(out, paths, home, now, daemon);
    if (ok) *ok = st.has_value();
    else EXPECT_TRUE(st.has_value()) << st.error().display();
    return out;
  }
};

// Keys and tokens keep their headings with a count of 0, while the bench hosts section is left out
// entirely when there are no remotes.
TEST(RemoteList, EmptyStateStillShowsGrantsAndTokens) {
  Files f;
  EXPECT_EQ(f.list(), "remote access: on\n"
                      "\nSSH keys granted on this machine (0):\n"
                      "\nHTTP tokens (0):\n"
                      "\nlisteners (config [remote]):\n"
                      "  web terminal + MCP: off (set [remote] http_port = 7340)\n");
}

TEST(RemoteList, EverySection) {
  Files f;
  // The file is empty: its presence alone turns remote access off.
  write_file(f.paths.home / "remote-disabled", "");
  // `lab` comes first here but second in the listing, which orders hosts by name. Names are padded
  // to 12 columns, and a longer one pushes its row to the right instead of being cut.
  write_file(f.paths.home / "remotes.toml",
             "[remotes.lab]\nssh = \"pi@lab.local\"\nzarv = \"/usr/local/bin/zarv\"\n"
             "[remotes.a-very-long-name]\nssh = \"far\"\n");
  // Only keys whose forced command is `zarv bridge` count as grants, so three lines give a count
  // of 2. The name, role and ports shown are read from that command's arguments, not from the
  // key's trailing comment.
  write_file(f.home / ".ssh" / "authorized_keys",
             "ssh-ed25519 AAAAC3Nza plain-key\n"
             "command=\"/usr/bin/zarv bridge --role viewer --as bob --ports board,gw\",restrict ssh-ed25519 AAAAB bob@x\n"
             "command=\"/usr/bin/zarv bridge --role agent --as ci\",restrict ssh-rsa AAAAC ci\n");
  // The expiries sit on the edges of the rules. Remaining time is rounded up to hours, so 3600
  // seconds shows 1h and 3601 shows 2h. A token expiring exactly at NOW already counts as expired,
  // just like one that ended a second earlier. Rows keep the order in which they were saved.
  std::vector<TokenEntry> tokens = {
      {"forever", "owner", std::string(64, 'a'), std::nullopt, std::nullopt, 1},
      {"hour", "agent", std::string(64, 'b'), std::vector<std::string>{"board"}, NOW + 3600, 1},
      {"hour-and-1", "viewer", std::string(64, 'c'), std::nullopt, NOW + 3601, 1},
      {"gone", "viewer", std::string(64, 'd'), std::nullopt, NOW - 1, 1},
      {"just-now", "viewer", std::string(64, 'e'), std::nullopt, NOW, 1},
  };
  ASSERT_TRUE(zarv_daemon::tokens::save(f.paths, tokens).has_value());
  // The bind address applies to the rfc2217 ports alone: the web terminal is still listed on
  // 127.0.0.1. `board` is printed before `gw` although the config names them the other way round.
  write_file(f.paths.config, "[ports.board]\nmatch = { serial = \"B\" }\n[ports.gw]\nmatch = { serial = \"G\" }\n"
                             "[remote]\nhttp_port = 7340\nrfc2217 = { gw = 4002, board = 4001 }\nrfc2217_bind = \"0.0.0.0\"\n");
  // The whole text is compared, so any change to wording, padding or section order must be
  // repeated here. `daemon` is unset, which is why the Tailscale logins read as unknown.
  EXPECT_EQ(f.list(),
            "remote access: OFF (`zarv remote on` to allow)\n"
            "\nbench hosts you reach (remotes.toml):\n"
            "  a-very-long-name ssh far\n"
            "  lab          ssh pi@lab.local  (/usr/local/bin/zarv)\n"
            "\nSSH keys granted on this machine (2):\n"
            "  bob          viewer · ports board,gw  [ssh-ed25519 …AAAAB bob@x]\n"
            "  ci           agent  [ssh-rsa …AAAAC ci]\n"
            "\nHTTP tokens (5):\n"
            "  forever      owner\n"
            "  hour         agent · ports board · expires in 1h\n"
            "  hour-and-1   viewer · expires in 2h\n"
            "  gone         viewer · EXPIRED\n"
            "  just-now     viewer · EXPIRED\n"
            "\nlisteners (config [remote]):\n"
            "  web terminal + MCP: http://127.0.0.1:7340  (tokens only)\n"
            "  in your tailnet: tailscale serve --bg unix:" + (f.paths.home / "run/web/web.sock").string() +
            "  (Tailscale 1.94 or later; logins count only there)\n"
            "  Tailscale logins: unknown (no daemon runs; `zarv daemon start`)\n"
            "  rfc2217: board on 0.0.0.0:4001\n"
            "  rfc2217: gw on 0.0.0.0:4002\n");
}

TEST(RemoteList, SaysWhetherTailscaleLoginsCountAndWhyNot) {
  Files f;
  write_file(f.paths.config, "[remote]\nhttp_port = 7340\n");
  using zarv_proto::remote::RemoteState;
  using zarv_proto::remote::TailscaleInfo;
  // Builds a daemon overview; leaving out `info` stands for a daemon that reports no Tailscale
  // details.
  auto state = [](bool on, std::optional<std::string> off, std::optional<TailscaleInfo> info = std::nullopt) {
    RemoteState s;
    s.tailscale_logins = on;
    s.tailscale_logins_off = std::move(off);
    s.tailscale = std::move(info);
    return s;
  };
  struct Case {
    const char* what;
    std::optional<RemoteState> daemon;
    std::string line;
  } cases[] = {
      {"no daemon", std::nullopt, "  Tailscale logins: unknown (no daemon runs; `zarv daemon start`)\n"},
      {"on", state(true, std::nullopt, TailscaleInfo{true, "box.ts.net", true}),
       "  Tailscale logins: on at https://box.ts.net\n"},
      {"off", state(false, "Tailscale is not installed: install it"),
       "  Tailscale logins: off: Tailscale is not installed: install it\n"},
      {"a daemon that does not say", state(false, std::nullopt),
       "  Tailscale logins: off: the daemon does not say why (`zarv daemon restart`)\n"},
  };
  // The files stay the same for all cases and only the daemon's overview changes, so a differing
  // line can come only from it.
  for (const auto& c : cases) {
    f.daemon = c.daemon;
    EXPECT_NE(f.list().find(c.line), std::string::npos) << c.what << "\n" << f.list();
  }
}

// Sections are written as they are worked out, so where the text stops shows which step failed.
TEST(RemoteList, FailuresKeepWhatWasPrinted) {
  Files f;
  // Truncated JSON. The keys section is already out when the tokens are read, and not even the
  // tokens heading follows.
  write_file(f.paths.home / "tokens.json", "{");
  bool ok = true;
  std::string out = f.list(NOW, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "remote access: on\n\nSSH keys granted on this machine (0):\n");

  // Removed so that the next failure can come only from the missing time.
  std::filesystem::remove(f.paths.home / "tokens.json");
  out = f.list(std::nullopt, &ok);
  EXPECT_FALSE(ok) << "a clock before 1970";

  // A remote with an empty table is refused. Hosts are read before keys, so this time only the
  // first line remains.
  write_file(f.paths.home / "remotes.toml", "[remotes.x]\n");
  out = f.list(NOW, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "remote access: on\n");
}

TEST(RemoteToken, Expiry) {
  // With `at` set the text must be accepted and `error` is ignored; without it the text must be
  // refused with exactly `error`.
  struct Case {
    const char* text;
    std::optional<uint64_t> at;
    const char* error;
  };
  // Fractions of a second are dropped: 1500ms adds 1 second, while 999ms would add 0 and is
  // refused as too short. A bare `0` has no unit and fails as a duration, whereas `0s` is a valid
  // duration that fails the one-second minimum. Signed values get a message of their own.
  std::vector<Case> cases = {
      {"1d", NOW + 86400, ""},
      {"12h", NOW + 43200, ""},
      {"1500ms", NOW + 1, ""},
      {"now", std::nullopt, "--expires takes a duration like 7d or 12h, not `now`"},
      {"start", std::nullopt, "--expires takes a duration like 7d or 12h, not `start`"},
      {"50l", std::nullopt, "--expires takes a duration like 7d or 12h, not `50l`"},
      {"soon", std::nullopt, "--expires takes a duration like 7d or 12h, not `soon`"},
      {"0", std::nullopt, "--expires takes a duration like 7d or 12h, not `0`"},
      {"0s", std::nullopt, "--expires must be at least 1s: `0s` makes a token that never works"},
      {"999ms", std::nullopt, "--expires must be at least 1s: `999ms` makes a token that never works"},
      {"-5m", std::nullopt, "--expires takes a duration like 7d or 12h, without a sign: `-5m`"},
      {"+5m", std::nullopt, "--expires takes a duration like 7d or 12h, without a sign: `+5m`"},
  };
  for (const auto& c : cases) {
    auto got = zarv::remote::expiry_from(c.text, NOW);
    if (c.at) {
      EXPECT_EQ(got.value(), *c.at) << c.text;
    } else {
      // ASSERT ends the test at the first text wrongly accepted, since reading `error()` needs a
      // failed result.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().display(), c.error) << c.text;
    }
  }
  // This many days, times 86400, is about 1.6e21 seconds, beyond the 64-bit limit of about 1.8e19,
  // so the conversion itself must be refused instead of wrapping to a small number.
  auto far = zarv::remote::expiry_from("18446744073709551d", NOW);
  ASSERT_FALSE(far.has_value());
  // The duration fits in 64 bits even when counted in milliseconds, so here it is the addition
  // that overflows: the given time leaves room for only 5 more seconds.
  auto huge = zarv::remote::expiry_from("18446744073709551s", UINT64_MAX - 5);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "token expiry is too far in the future");
}

}  // namespace
