// The pieces of the remote-access overview and of the requests that decide without a daemon:
// the listener rule, token expiry, Tailscale's answers, the switch marker and the ssh probe
// against stand-in programs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "access/switch.h"
#include "daemon/remote_access/overview.h"
#include "daemon/remote_access/requests.h"
#include "support/temp_dir.h"

namespace {

namespace remote = zarv_daemon::remote;
using zarv_proto::remote::Listener;
using zarv_test::TempDir;
using zarv_test::write_file;

// A key maps to no value when its listener is up, or to the reason it failed; a key that isn't in
// the table has not been started yet. The table counts only while the first argument is true, so
// the loop at the end expects the same switched-off answer for all three states, even for the one
// with a recorded bind error.
TEST(RemoteOverview, ListenerRule) {
  std::map<std::string, std::optional<std::string>> table{{"http", std::nullopt},
                                                          {"rfc2217:board", "0.0.0.0:4001: Address in use"}};
  EXPECT_EQ(remote::listener_rule(true, table, "http"), (Listener{true, std::nullopt}));
  EXPECT_EQ(remote::listener_rule(true, table, "rfc2217:board"), (Listener{false, "0.0.0.0:4001: Address in use"}));
  EXPECT_EQ(remote::listener_rule(true, table, "rfc2217:gw"), (Listener{false, "not started yet"}));
  for (const char* key : {"http", "rfc2217:board", "rfc2217:gw"}) {
    EXPECT_EQ(remote::listener_rule(false, table, key), (Listener{false, "remote access is switched off"})) << key;
  }
}

// The expiry second itself already counts as expired: at time 100 the token expiring at 100 is out
// and the one expiring at 101 still holds. A token without an expiry does not expire.
TEST(RemoteOverview, TokensExpireAtTheirSecond) {
  // The entries are filled by position, and the last two values are both plain numbers: expiry
  // first, then creation time. Swapping them would still compile; the checks on `created` (6) and
  // `expires` (101) below would catch it.
  std::vector<zarv_daemon::tokens::TokenEntry> entries = {
      {"forever", "owner", "h1", std::nullopt, std::nullopt, 5},
      {"now", "agent", "h2", std::vector<std::string>{"board"}, 100, 6},
      {"later", "viewer", "h3", std::nullopt, 101, 7},
  };
  auto infos = remote::token_infos(entries, 100);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_FALSE(infos[0].expired);
  EXPECT_TRUE(infos[1].expired);
  EXPECT_FALSE(infos[2].expired);
  EXPECT_EQ(infos[1].ports, (std::vector<std::string>{"board"}));
  EXPECT_EQ(infos[1].created, 6u);
  EXPECT_EQ(infos[2].expires, 101u);
}

// The sum may reach UINT64_MAX exactly but not pass it: 100 + (MAX - 100) is MAX, while one more
// would wrap round to 0, which would read as a time long past, so no value comes back instead.
TEST(RemoteOverview, TokenExpiryOverflow) {
  EXPECT_EQ(remote::expiry_after(100, 0), 100u);
  EXPECT_EQ(remote::expiry_after(100, UINT64_MAX - 100), UINT64_MAX);
  EXPECT_EQ(remote::expiry_after(100, UINT64_MAX - 99), std::nullopt);
}

// Fields are judged one by one: a name of the wrong type is dropped without changing `running`,
// and a stopped backend still gives its name. Trailing dots are stripped however many there are,
// so "..." leaves nothing and becomes no name rather than an empty one. Text that is absent,
// unparsable or not an object gives the same result: not running, no name.
TEST(RemoteOverview, TailscaleAnswers) {
  struct Case {
    std::optional<std::string> text;
    bool running;
    std::optional<std::string> name;
  };
  std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {"not json", false, std::nullopt},
      {R"({"BackendState":"Running","Self":{"DNSName":"bench."}})", true, "bench"},
      {R"({"BackendState":"Running","Self":{"DNSName":"bench.tail1.ts.net.."}})", true, "bench.tail1.ts.net"},
      {R"({"BackendState":"Running","Self":{"DNSName":"..."}})", true, std::nullopt},
      {R"({"BackendState":"Stopped","Self":{"DNSName":"bench."}})", false, "bench"},
      {R"({"BackendState":"Running","Self":{"DNSName":7}})", true, std::nullopt},
      {R"([1,2])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = remote::read_tailscale_status(c.text);
    EXPECT_EQ(s.running, c.running) << c.text.value_or("(none)");
    EXPECT_EQ(s.name, c.name) << c.text.value_or("(none)");
  }
  // Neither text has a `Self`, so version and state must be readable from the top level without
  // it.
  EXPECT_EQ(remote::read_tailscale_status(R"({"Version":"1.94.1-t1","BackendState":"Running"})").version, "1.94.1-t1");
  EXPECT_EQ(remote::read_tailscale_status(R"({"BackendState":"NeedsLogin"})").state, "NeedsLogin");
}

// An empty list and no list are different results: `[]` gives an engaged, empty vector, while an
// unreadable entry, a wrong type or a missing `Self` gives nullopt. One bad entry discards the
// whole list, so a caller never sees a partial set of addresses.
TEST(RemoteOverview, TailscaleOwnAddresses) {
  using Addresses = std::vector<boost::asio::ip::address>;
  auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  // `ips` is pasted in as raw JSON, not quoted, which lets a case put a string or a mixed list
  // where the address list belongs.
  auto status = [](std::string ips) { return R"({"BackendState":"Running","Self":{"TailscaleIPs":)" + ips + "}}"; };
  struct Case {
    std::string what;
    std::string text;
    std::optional<Addresses> addresses;
  } cases[] = {
      {"v4 and v6", status(R"(["100.101.102.103","fd7a:115c:a1e0::1"])"),
       Addresses{ip("100.101.102.103"), ip("fd7a:115c:a1e0::1")}},
      {"a v4-mapped one reads as v4", status(R"(["::ffff:100.101.102.103"])"), Addresses{ip("100.101.102.103")}},
      {"none", status("[]"), Addresses{}},
      {"one unreadable", status(R"(["100.101.102.103","box"])"), std::nullopt},
      {"one not a string", status(R"(["100.101.102.103",7])"), std::nullopt},
      {"not a list", status(R"("100.101.102.103")"), std::nullopt},
      {"only at the top", R"({"BackendState":"Running","TailscaleIPs":["100.101.102.103"],"Self":{}})", std::nullopt},
      {"no Self", R"({"BackendState":"Running"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::read_tailscale_status(c.text).addresses, c.addresses) << c.what;
}

TEST(RemoteOverview, AnyRawForwardToTheSocketIsSeen) {
  TempDir tmp;
  const std::filesystem::path socket = tmp.path() / "run/web/web.sock";
  // The socket path has to exist before the link is made to it, since the "through a link" case
  // expects two different paths to be recognised as one file. An empty regular file is enough
  // here; nothing connects to it.
  std::filesystem::create_directories(socket.parent_path());
  write_file(socket, "");
  std::filesystem::create_symlink(socket, tmp.path() / "link");
  const std::string to = "unix:" + socket.string();
  // A serve configuration: its TCP listeners, each HTTPS (the web site's) or a raw forward to a
  // target, beside the site that proxies to the socket.
  auto config = [&](std::vector<std::pair<std::string, std::string>> forwards) {
    std::string tcp = R"("443":{"HTTPS":true})";
    for (const auto& [listen, target] : forwards) tcp += R"(,")" + listen + R"(":{"TCPForward":")" + target + R"("})";
    // The site's proxy names the socket in every configuration built here, even those expected to
    // give false. Searching the text for the socket path would therefore fail "the site alone";
    // only a `TCPForward` target may count.
    return R"({"TCP":{)" + tcp + R"(},"Web":{"box.ts.net:443":{"Handlers":{"/":{"Proxy":")" + to + R"("}}}}})";
  };
  // Besides the top level, a forward must be found inside each `Foreground` session and each
  // `Services` entry, including when only the second of two sessions has it. Ending TLS first does
  // not turn a forward into a web proxy. Empty or non-object text counts as no forward.
  struct Case {
    std::string what;
    std::string text;
    bool forwards;
  } cases[] = {
      {"alone", R"({"TCP":{"443":{"TCPForward":")" + to + R"("}}})", true},
      {"beside the site", config({{"8443", to}}), true},
      {"in a foreground session",
       R"({"Foreground":{"s1":)" + config({}) + R"(,"s2":)" + config({{"8443", to}}) + "}}", true},
      {"in a service", R"({"Services":{"svc:x":)" + config({{"22", to}}) + "}}", true},
      {"ending TLS", R"({"TCP":{"443":{"TCPForward":")" + to + R"(","TerminateTLS":"box.ts.net"}}})", true},
      {"through another spelling", config({{"8443", "unix:" + tmp.path().string() + "/run/./web//web.sock"}}), true},
      {"through a link", config({{"8443", "unix:" + (tmp.path() / "link").string()}}), true},
      {"the site alone", config({}), false},
      {"to another socket", config({{"8443", "unix:" + (tmp.path() / "other.sock").string()}}), false},
      {"to the TCP port", config({{"8443", "127.0.0.1:7340"}}), false},
      {"an empty forward", config({{"8443", ""}}), false},
      {"empty", "", false},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::forwards_to_socket(c.text, socket), c.forwards) << c.what;
}

// The opposite view of the same configuration: here web handlers count and raw forwards do not.
// The proxy target must be `unix:` plus the socket's own path, so its directory or the bare path
// gives no site.
TEST(RemoteOverview, OnlyAWebProxyToTheSocketServesIt) {
  using Sites = std::vector<remote::ServeSite>;
  const std::filesystem::path socket = "/home/me/.local/state/zarv/run/web/web.sock";
  // `site` is the key under `Web`, and the expected host and port come from splitting that key.
  // The TCP part stays at 443 even when the site is on 8443, so the port cannot be taken from
  // there.
  auto web = [](std::string proxy, std::string site = "box.ts.net:443") {
    return R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + site + R"(":{"Handlers":{"/":{"Proxy":")" + proxy +
           R"("}}}}})";
  };
  const Sites box{{"box.ts.net", 443}};
  struct Case {
    std::string what;
    std::string text;
    Sites sites;
  } cases[] = {
      {"the socket", web("unix:" + socket.string()), box},
      {"a site on another port", web("unix:" + socket.string(), "box.ts.net:8443"), Sites{{"box.ts.net", 8443}}},
      {"another socket", web("unix:/tmp/web.sock"), {}},
      {"the socket's directory", web("unix:" + socket.parent_path().string()), {}},
      {"the TCP port", web("http://127.0.0.1:7340"), {}},
      {"the path without unix:", web(socket.string()), {}},
      {"a raw TCP forward", R"({"TCP":{"443":{"TCPForward":"unix:)" + socket.string() + R"("}}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::socket_sites(c.text, socket), c.sites) << c.what;
}

// Major and minor are compared as numbers, so 1.100 passes although it sorts before 1.94 as text,
// and 0.99 fails on its major. What follows the minor does not matter, but a version without a
// numeric minor, or with a leading "v", is refused.
TEST(RemoteOverview, SocketTargetsNeedTailscale194) {
  // The first element names `std::pair` so that the list's element type can be deduced; the bare
  // braces after it carry no type of their own.
  for (auto [version, yes] : {std::pair{"1.94.0", true}, {"1.94.1-t1234abcd-g5678", true}, {"1.100.0", true},
                              {"2.0.0", true}, {"1.93.9", false}, {"1.76.1", false}, {"0.99", false}, {"", false},
                              {"1", false}, {"1.x", false}, {"v1.94.0", false}})
    EXPECT_EQ(remote::proxies_to_sockets(version), yes) << version;
}

// No value means logins are on; otherwise the text gives a reason and a remedy. Order matters
// where two conditions hold at once: the "too old" and "serving the TCP port" cases also have no
// sites, yet must give their own message and not the general "does not serve" one.
TEST(RemoteOverview, LoginsOffSayWhyAndWhatToDo) {
  // This path is also spelled out in `serve` and in several expected messages, so they have to
  // change together.
  const std::filesystem::path socket = "/s/run/web/web.sock";
  const std::string serve = "`tailscale serve --bg unix:/s/run/web/web.sock`";
  using Addresses = std::vector<boost::asio::ip::address>;
  // A node that passes every check. Each case built from it breaks one condition, so a new
  // requirement in `logins_off` must be met here too, or the "on" case and others will report the
  // wrong reason.
  auto good = [] {
    remote::TailscaleServe a{{true, "box.ts.net", true}, {{"box.ts.net", 443}},
                             Addresses{boost::asio::ip::make_address("100.101.102.103")}};
    a.version = "1.94.1";
    return a;
  };
  // Works on a fresh copy, so one case's change cannot leak into the next. The result is wrapped
  // in an optional because an empty answer has its own meaning: Tailscale is not installed.
  auto with = [&](auto change) {
    auto a = good();
    change(a);
    return std::optional(a);
  };
  using A = remote::TailscaleServe&;
  struct Case {
    const char* what;
    std::optional<remote::TailscaleServe> answer;
    bool served;
    std::optional<std::string> off;
  } cases[] = {
      {"on", good(), true, std::nullopt},
      {"not installed", std::nullopt, true,
       "Tailscale is not installed: install Tailscale 1.94 or later and run " + serve},
      {"status too large", with([](A a) { a.unread = "larger than 64 MiB"; }), true,
       "Tailscale's status could not be read (larger than 64 MiB): check `tailscale status --json`"},
      {"not running", with([](A a) { a.info.running = false; a.state = "Stopped"; }), true,
       "Tailscale is not running (Stopped): start it with `tailscale up`"},
      {"socket not served", good(), false,
       "the daemon does not serve the web console's socket /s/run/web/web.sock: set [remote] http_port, and see the "
       "daemon's log"},
      {"serve status unread", with([](A a) { a.serve_unread = true; }), true,
       "Tailscale's serve status could not be read: check `tailscale serve status --json`"},
      {"a raw forward", with([](A a) { a.forwarded = true; }), true,
       "a raw TCP forward of `tailscale serve` leads to /s/run/web/web.sock, passing whatever a tailnet peer writes: "
       "remove it (`tailscale serve status` lists it)"},
      {"too old", with([](A a) { a.sites.clear(); a.version = "1.76.1"; }), true,
       "Tailscale 1.76.1 cannot proxy to a Unix socket: update it to 1.94 or later, then run " + serve},
      {"serving the TCP port", with([](A a) { a.sites.clear(); a.tcp_sites = true; }), true,
       "Tailscale serves the web console's TCP port, where logins never count: run " + serve + " instead"},
      {"not serving", with([](A a) { a.sites.clear(); }), true, "Tailscale does not serve the web console: run " + serve},
      {"own addresses unknown", with([](A a) { a.addresses.reset(); }), true,
       "Tailscale's status names none of this node's own addresses, so a request from this machine itself could not "
       "be told from another node's: check `tailscale ip`"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::logins_off(c.answer, socket, c.served), c.off) << c.what;
}

// The proxy target is matched by its parts: plain http, a loopback host and the exact port, with a
// path allowed after it. 73401 and 734 catch prefix matching on 7340, while `10.127.0.0.1` and
// `mylocalhost` catch a host matched only by its ending. Two handlers of one site give that site
// once, and a site key without a port gives none.
TEST(RemoteOverview, OnlyAWebProxyToThePortServesIt) {
  using Sites = std::vector<remote::ServeSite>;
  // One site proxying to `proxy`, as `tailscale serve --bg` leaves it.
  auto web = [](std::string proxy, std::string site = "box.ts.net:443") {
    return R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + site + R"(":{"Handlers":{"/":{"Proxy":")" + proxy +
           R"("}}}}})";
  };
  const Sites box{{"box.ts.net", 443}};
  struct Case {
    std::string what;
    std::string text;
    Sites sites;
  } cases[] = {
      {"127.0.0.1", web("http://127.0.0.1:7340"), box},
      {"localhost", web("http://localhost:7340"), box},
      {"with a path", web("http://127.0.0.1:7340/"), box},
      {"another port", web("http://127.0.0.1:8080", "box.ts.net:8443"), {}},
      {"the port followed by a digit", web("http://127.0.0.1:73401"), {}},
      {"a shorter port", web("http://127.0.0.1:734"), {}},
      {"another host", web("http://10.127.0.0.1:7340"), {}},
      {"a longer name", web("http://mylocalhost:7340"), {}},
      {"TLS to the backend", web("https+insecure://127.0.0.1:7340"), {}},
      {"a site on another port", web("http://127.0.0.1:7340", "box.ts.net:8443"), Sites{{"box.ts.net", 8443}}},
      {"a site without a port", web("http://127.0.0.1:7340", "box.ts.net"), {}},
      {"a raw TCP forward", R"({"TCP":{"443":{"TCPForward":"127.0.0.1:7340"}}})", {}},
      {"a TCP forward that ends TLS",
       R"({"TCP":{"443":{"TCPForward":"127.0.0.1:7340","TerminateTLS":"box.ts.net"}}})", {}},
      {"a proxy outside a web handler", R"({"Proxy":"http://127.0.0.1:7340"})", {}},
      {"the address in other text", "a 127.0.0.1:7340 and http://127.0.0.1:7340", {}},
      {"a foreground session",
       R"({"Foreground":{"s1":{"Web":{"box.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7340"}}}}}}})",
       box},
      {"two handlers, one site", R"({"Web":{"box.ts.net:443":{"Handlers":{"/a":{"Proxy":"http://127.0.0.1:7340"},)"
                                 R"("/b":{"Proxy":"http://localhost:7340"}}}}})",
       box},
      {"empty", "", {}},
      {"not an object", "[1]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote::proxy_sites(c.text, 7340), c.sites) << c.what;
    // `serves` has no expectations of its own: it must be true exactly when `proxy_sites` finds a
    // site, which keeps the two from drifting apart.
    EXPECT_EQ(remote::serves(c.text, 7340), !c.sites.empty()) << c.what;
  }
}

TEST(RemoteOverview, TailscaleProgramIsLookedUpOnPath) {
  namespace fs = std::filesystem;
  TempDir tmp("zts");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "exec");
  std::ofstream(dir / "plain/tailscale") << "#!/bin/sh\n";  // not executable
  std::ofstream(dir / "exec/tailscale") << "#!/bin/sh\n";
  // A file made by `ofstream` has no execute permission, so this line is the only difference
  // between the candidate that is accepted and the one in `plain`.
  fs::permissions(dir / "exec/tailscale", fs::perms::owner_all);
  // Four entries, with the right one last: a relative directory, one whose file is not executable,
  // an empty entry and `exec`. The lookup has to pass over the first three instead of stopping at
  // them.
  std::string path = "relative:" + (dir / "plain").string() + "::" + (dir / "exec").string();
  EXPECT_EQ(remote::tailscale_program(path), (dir / "exec/tailscale").string());
  // Elsewhere only the system's own places count.
  std::optional<std::string> system;
  // The expected fallback is worked out from the machine running the test, in this order of
  // preference, so the checks hold whether or not Tailscale is installed there. An unset PATH must
  // end in the same fallback as a PATH with nothing usable.
  for (const char* p : {"/usr/bin/tailscale", "/usr/local/bin/tailscale"})
    if (!system && ::access(p, X_OK) == 0) system = p;
  EXPECT_EQ(remote::tailscale_program((dir / "plain").string()), system);
  EXPECT_EQ(remote::tailscale_program(std::nullopt), system);
}

TEST(RemoteOverview, SshdProbe) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and `bind` lets the kernel pick a free one; `getsockname` then reads
  // back which it was. A fixed port could already be taken.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  EXPECT_FALSE(remote::sshd_answers(port)) << "bound but not listening";
  // From here the kernel completes connections into the backlog by itself. The test never accepts
  // or writes anything, so a true answer rests on the connection alone and not on an ssh banner.
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(remote::sshd_answers(port));
  ::close(fd);
}

TEST(RemoteSwitch, MarkerAndInstalled) {
  TempDir tmp;
  auto paths = zarv_proto::Paths::under(tmp.path());
  EXPECT_FALSE(remote::switched_off(paths));
  write_file(remote::marker_path(paths), "x");
  EXPECT_TRUE(remote::switched_off(paths));
  // The marker has to go first, because creating a symlink fails when the name already exists.
  std::filesystem::remove(remote::marker_path(paths));
  std::filesystem::create_symlink(tmp.path() / "nowhere", remote::marker_path(paths));
  EXPECT_FALSE(remote::switched_off(paths)) << "a dangling link cannot be looked up";
  // Pins the length of the marker text, so any edit that changes its size has to be made here as
  // well.
  EXPECT_EQ(remote::DAEMON_MARKER_TEXT.size(), 27u);

  // Builds an environment lookup from a map. The inner lambda holds its own copy, since `vars` is
  // gone once `env_of` returns, and the name becomes a `std::string` because this map cannot be
  // searched by `string_view`.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // Only the default place under HOME counts as installed. Setting ZARV_HOME rules it out even
  // when it names that very directory, as does a missing HOME or any other root.
  auto home_default = zarv_proto::Paths::under("/home/u/.local/state/zarv");
  EXPECT_TRUE(remote::installed(home_default, env_of({{"HOME", "/home/u"}})));
  EXPECT_FALSE(remote::installed(home_default, env_of({{"HOME", "/home/u"}, {"ZARV_HOME", "/home/u/.local/state/zarv"}})));
  EXPECT_FALSE(remote::installed(home_default, env_of({})));
  EXPECT_FALSE(remote::installed(zarv_proto::Paths::under("/srv/zarv"), env_of({{"HOME", "/home/u"}})));
}

TEST(BenchProbe, DestinationRule) {
  for (const char* ok : {"pi@lab.local", "lab", "user@[fe80::1%en0]", "host:22", "naïve"}) {
    EXPECT_TRUE(remote::bench_destination_ok(ok)) << ok;
  }
  // A leading dash would make ssh read the destination as an option. Blanks and control characters
  // are refused beyond ASCII too: U+00A0 is a no-break space and U+0085 a control character, while
  // the "ï" in the accepted list passes. `\x7f` stands last in its string because a following "b"
  // would be taken as part of the escape.
  for (const char* bad : {"", "-oProxyCommand=x", "a b", "a\tb", "a\u00a0b", "a\x7f", "a\u0085b"}) {
    EXPECT_FALSE(remote::bench_destination_ok(bad)) << bad;
  }
}

// The probe against stand-in ssh programs: what each run gives, and a child that does not
// answer in time is killed and reaped.
TEST(BenchProbe, Outcomes) {
  TempDir tmp;
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = tmp.path() / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  struct Case {
    std::string program;
    std::string expect;  // "path:X", "none" or "error:X"
  };
  auto pidfile = tmp.path() / "pid";
  // Output decides before exit status: a path counts after a banner line and even when the program
  // exits with 1. Without a path, exit 0 means none, while 255 is an error carrying the trimmed
  // stderr, or "no answer" if there was none. The hanging script uses `exec`, so `sleep` keeps the
  // pid just written and that pid is the process to be killed.
  std::vector<Case> cases = {
      {script("found", "echo banner\necho /usr/local/bin/zarv\n"), "path:/usr/local/bin/zarv"},
      {script("failed_with_path", "echo /opt/zarv\nexit 1\n"), "path:/opt/zarv"},
      {script("empty", "exit 0\n"), "none"},
      {script("refused", "echo 'ssh: connect to host lab port 22: Connection refused  ' >&2\nexit 255\n"),
       "error:ssh lab failed: ssh: connect to host lab port 22: Connection refused"},
      {script("silent", "exit 255\n"), "error:ssh lab failed: no answer"},
      {script("args", "printf '%s\\n' \"$@\" > " + (tmp.path() / "args.txt").string() + "\necho /ok\n"), "path:/ok"},
      {script("hangs", "echo $$ > " + pidfile.string() + "\nexec sleep 30\n"), "error:ssh lab didn't answer in 20 s"},
      {(tmp.path() / "missing").string(), "error:running ssh: "},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    std::string got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // The limit is 500 ms to keep the test short, yet the expected message still says 20 s:
          // that text does not follow the limit passed in.
          auto r = co_await remote::probe_bench(c.program, "lab", std::chrono::milliseconds(500));
          if (!r) got = "error:" + r.error();
          else if (*r) got = "path:" + **r;
          else got = "none";
        },
        boost::asio::detached);
    // Returns once the coroutine has finished, which makes the captures by reference sound and
    // `got` ready to read.
    io.run();
    // An expectation ending in ": " is compared as a prefix, since the system's own error text
    // follows it. A new case that needs an exact match must not end that way.
    if (c.expect.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expect)) << got;
    } else {
      EXPECT_EQ(got, c.expect) << c.program;
    }
  }
  // The script wrote one argument per line, so this checks their order as well. `--` ends the
  // options before the destination, and the remote command arrives as a single last argument.
  EXPECT_EQ(zarv_test::read_file(tmp.path() / "args.txt"),
            "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n--\nlab\n" + remote::probe_command() + "\n");
  // The hanging child is gone (killed and reaped, not left as a zombie).
  std::string pid = zarv_test::read_file(pidfile);
  pid.erase(pid.find_last_not_of('\n') + 1);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so the
  // call fails only after the child has been reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

}  // namespace
