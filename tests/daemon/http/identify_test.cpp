/*
 * Checks how request headers become a signed-in caller, whether that caller may still act later,
 * and whether a browser's origin matches the site. The Identify tests share a StateDir: its clock,
 * its lists of Tailscale logins and its served sites are seen through s.gate at the next call,
 * while token entries edited in place need write() first. A sign-in is tried with identify, and
 * the identity it returns is handed to authorized after the state has changed. The address and
 * origin rules depend on headers alone, or on headers and a given address list, so they run as
 * plain tables without the fixture.
 */
#include "daemon/http/identify.h"

#include <gtest/gtest.h>

#include "web_fixture.h"

namespace http = zarv_daemon::http;
using http::Headers;
using http::Role;
using zarv_test_web::StateDir;

namespace {

// Adds each pair as a field of its own, so a name given twice stays twice; the cases with
// duplicate fields depend on that.
Headers hdrs(std::initializer_list<std::pair<std::string, std::string>> list) {
  Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

const std::string OWNER = "owner-token-1";
const std::string VIEWER = "viewer-token-2";
const std::string AGENT = "agent-token-3";

class Identify : public ::testing::Test {
 protected:
  // The order matters: the viewer is the second entry, and a later test edits it as s.entries[1].
  // Only the viewer is limited to certain ports.
  void SetUp() override {
    s.add(OWNER, "alice", "owner");
    s.add(VIEWER, "bob", "viewer", std::vector<std::string>{"a", "c"});
    s.add(AGENT, "ci", "agent");
  }
  // Folds an identity into "name/role", such as "alice/owner", so that a table can compare name
  // and role at once; nothing means the request was not signed in.
  std::optional<std::string> who(const Headers& h) {
    auto w = http::identify(s.gate, h);
    if (!w) return std::nullopt;
    return w->name + "/" + std::string(http::role_text(w->role));
  }
  StateDir s;
};

// The first credential present decides, even when it is useless. An Authorization field with a
// lower-case scheme ends in nothing although a good owner cookie follows, and an empty zarv_token
// cookie hides the good one in the next field. Only a Cookie field that cannot be read, or a piece
// without "=", is passed over.
TEST_F(Identify, CredentialOrder) {
  struct Case {
    const char* what;
    Headers headers;
    std::optional<std::string> expect;
  } cases[] = {
      {"bearer", hdrs({{"Authorization", "Bearer " + OWNER}}), "alice/owner"},
      {"header name in any case", hdrs({{"authorization", "Bearer " + AGENT}}), "ci/agent"},
      {"bearer wins over the cookie", hdrs({{"Authorization", "Bearer " + VIEWER}, {"Cookie", "zarv_token=" + OWNER}}),
       "bob/viewer"},
      {"lower-case scheme, no fallback", hdrs({{"Authorization", "bearer " + OWNER}, {"Cookie", "zarv_token=" + OWNER}}),
       std::nullopt},
      {"two authorizations", hdrs({{"Authorization", "Bearer " + OWNER}, {"Authorization", "Bearer " + OWNER}}),
       std::nullopt},
      {"scheme word only", hdrs({{"Authorization", "Bearer "}}), std::nullopt},
      {"trailing space is part of the token", hdrs({{"Authorization", "Bearer " + OWNER + " "}}), std::nullopt},
      {"unknown token", hdrs({{"Authorization", "Bearer nope"}}), std::nullopt},
      {"cookie piece trimmed", hdrs({{"Cookie", "a=1; zarv_token=" + OWNER + " ; b=2"}}), "alice/owner"},
      {"first cookie piece wins", hdrs({{"Cookie", "zarv_token=" + VIEWER + "; zarv_token=" + OWNER}}), "bob/viewer"},
      {"unusable cookie header skipped", hdrs({{"Cookie", "zarv_token=\x80"}, {"Cookie", "zarv_token=" + OWNER}}),
       "alice/owner"},
      {"empty cookie still decides", hdrs({{"Cookie", "zarv_token="}, {"Cookie", "zarv_token=" + OWNER}}), std::nullopt},
      {"a piece without = is skipped", hdrs({{"Cookie", "zarv_token; zarv_token=" + OWNER}}), "alice/owner"},
      {"nothing", hdrs({}), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(who(c.headers), c.expect) << c.what;
}

TEST_F(Identify, TokenDetails) {
  // The identity carries more than who() shows: the port limit, and the stored entry with the
  // token's hash.
  auto w = http::identify(s.gate, hdrs({{"Authorization", "Bearer " + VIEWER}}));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->ports);
  EXPECT_EQ(*w->ports, (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(w->token);
  EXPECT_EQ(w->token->hash, zarv_daemon::tokens::hash(VIEWER));

  // An expiry is the first moment at which the token no longer works: NOW is already too late, NOW
  // + 1 is still good.
  s.add("soon", "soon", "owner", std::nullopt, zarv_test_web::NOW);
  s.add("later", "later", "owner", std::nullopt, zarv_test_web::NOW + 1);
  // A role that is not known refuses the token instead of falling back to a lesser role.
  s.add("odd", "odd", "admin");
  EXPECT_EQ(who(hdrs({{"Authorization", "Bearer soon"}})), std::nullopt) << "expiry equal to now";
  EXPECT_EQ(who(hdrs({{"Authorization", "Bearer later"}})), "later/owner");
  EXPECT_EQ(who(hdrs({{"Authorization", "Bearer odd"}})), std::nullopt);

  // The presence of this file is enough, as it is empty; it turns away the owner's token, which is
  // otherwise valid.
  std::ofstream(s.root / "remote-disabled") << "";
  EXPECT_EQ(who(hdrs({{"Authorization", "Bearer " + OWNER}})), std::nullopt);
}

TEST_F(Identify, TailscaleLoginNeedsTailscaleItself) {
  // One login stands in both lists on purpose, to show further down which role wins.
  s.remote.owners = {"ann@example.com", "both@example.com"};
  s.remote.viewers = {"vic@example.com", "both@example.com"};
  // As Tailscale's proxy sends it to the web console's socket.
  auto ts = [](std::string login, std::string site = "box.tail1234.ts.net") {
    // Host names only the socket's own "localhost", so the site has to come from X-Forwarded-Host.
    // The default site has no port, and the forwarded address belongs to another node.
    return hdrs({{"Tailscale-User-Login", login},
                 {"Host", "localhost"},
                 {"X-Forwarded-Host", site},
                 {"X-Forwarded-For", "100.64.0.7"}});
  };
  // Set before any site is served, so the refusal below can come only from the missing Tailscale
  // entry and not from the way the request came in.
  s.gate.via_socket = true;
  // Without Tailscale serving this service, anyone who reaches the service could send the header.
  EXPECT_EQ(who(ts("ann@example.com")), std::nullopt);

  // Each entry is a name and a port, and the site must match both. Two ports are served so that a
  // site without a port and one with ":8443" can both be tried.
  s.tailscale = {{"box.tail1234.ts.net", 443}, {"box.tail1234.ts.net", 8443}};
  EXPECT_EQ(who(ts("ann@example.com")), "ann@example.com/owner");
  // On the TCP port, never: in userspace networking tailscaled forwards a peer's raw bytes there.
  s.gate.via_socket = false;
  EXPECT_EQ(who(ts("ann@example.com")), std::nullopt);
  // Over TCP, naming the real site in Host does not help either.
  EXPECT_EQ(who(hdrs({{"Tailscale-User-Login", "ann@example.com"},
                      {"Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-For", "100.64.0.7"}})),
            std::nullopt);
  s.gate.via_socket = true;
  // The name is compared without regard to case, and ":443" means the same as no port at all.
  EXPECT_EQ(who(ts("ann@example.com", "BOX.tail1234.ts.net:443")), "ann@example.com/owner");
  EXPECT_EQ(who(ts("ann@example.com", "box.tail1234.ts.net:8443")), "ann@example.com/owner");
  // The site's name and port and nothing else; the site is never taken from Host.
  for (std::string host : {"evil@box.tail1234.ts.net", "box.tail1234.ts.net:1", "box.tail1234.ts.net:99999",
                           "box.tail1234.ts.net:", "box.tail1234.ts.net:0443", "box.tail1234.ts.net:+443",
                           "box.tail1234.ts.net:443:443", "box.tail1234.ts.net.", "[box.tail1234.ts.net]",
                           "box.tail1234.ts.net/x", "x.box.tail1234.ts.net", ":443", "", "localhost"})
    EXPECT_EQ(who(ts("ann@example.com", host)), std::nullopt) << host;
  EXPECT_EQ(who(hdrs({{"Tailscale-User-Login", "ann@example.com"},
                      {"Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-For", "100.64.0.7"}})),
            std::nullopt)
      << "no X-Forwarded-Host";
  EXPECT_EQ(who(hdrs({{"Tailscale-User-Login", "ann@example.com"},
                      {"X-Forwarded-Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-For", "100.64.0.7"}})),
            std::nullopt)
      << "two X-Forwarded-Host fields";
  // With 8443 alone served, a site without a port no longer matches, though the name is right.
  s.tailscale = {{"box.tail1234.ts.net", 8443}};
  EXPECT_EQ(who(ts("ann@example.com")), std::nullopt) << "no port: 443 or 80, which proxy elsewhere";
  s.tailscale = {{"box.tail1234.ts.net", 443}};
  EXPECT_EQ(who(ts("vic@example.com")), "vic@example.com/viewer");
  // A login in both lists gets the greater role, owner.
  EXPECT_EQ(who(ts("both@example.com")), "both@example.com/owner");
  // Being let through by Tailscale is not enough: a login in neither list, or an empty one, is
  // nobody.
  EXPECT_EQ(who(ts("eve@example.com")), std::nullopt);
  EXPECT_EQ(who(ts("")), std::nullopt);
  // Two login fields are refused even when they agree, so no choice between them is ever made.
  EXPECT_EQ(who(hdrs({{"Tailscale-User-Login", "ann@example.com"},
                      {"Tailscale-User-Login", "ann@example.com"},
                      {"X-Forwarded-Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-For", "100.64.0.7"}})),
            std::nullopt);
  // From this node itself, or without the address Tailscale's proxy always names.
  using From = std::optional<std::string>;
  // The first two are this node's own addresses, in v4 and v6; the empty one leaves the field out
  // altogether.
  for (const From& from : {From("100.101.102.103"), From("fd7a:115c:a1e0::6565:6667"), From()}) {
    auto h = hdrs({{"Tailscale-User-Login", "ann@example.com"}, {"X-Forwarded-Host", "box.tail1234.ts.net"}});
    if (from) h.add("X-Forwarded-For", *from);
    EXPECT_EQ(who(h), std::nullopt) << from.value_or("no X-Forwarded-For");
  }
  EXPECT_EQ(who(hdrs({{"Cookie", "zarv_token=nope"},
                      {"Tailscale-User-Login", "ann@example.com"},
                      {"X-Forwarded-Host", "box.tail1234.ts.net"},
                      {"X-Forwarded-For", "100.64.0.7"}})),
            std::nullopt)
      << "a cookie decides even when it matches nothing";

  auto viewer = http::identify(s.gate, ts("vic@example.com"));
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(http::authorized(s.gate, *viewer));
  // The login is now in both lists, so a new sign-in gives owner. The identity held from before
  // still says viewer, and authorized refuses it because the role no longer agrees.
  s.remote.owners.push_back("vic@example.com");
  EXPECT_FALSE(http::authorized(s.gate, *viewer)) << "a viewer made owner must sign in again";
  EXPECT_EQ(who(ts("vic@example.com")), "vic@example.com/owner");
  auto owner = http::identify(s.gate, ts("ann@example.com"));
  ASSERT_TRUE(owner);
  // The login is still listed as an owner; what ends the sign-in is that no site is served any
  // more.
  s.tailscale.clear();
  EXPECT_FALSE(http::authorized(s.gate, *owner));
}

// Exactly one X-Forwarded-For field with exactly one plain address counts, and it must be neither
// this node's own nor loopback nor unspecified. Addresses are compared by value, not by spelling:
// in "::ffff:6465:6667" the hex bytes 64, 65, 66, 67 are 100, 101, 102, 103, which is this node's
// v4 address mapped into v6.
TEST(FromAnotherNode, OnlyOneAddressOfAnotherNodeCounts) {
  namespace ip = boost::asio::ip;
  const std::vector<ip::address> own{ip::make_address("100.101.102.103"),
                                     ip::make_address("fd7a:115c:a1e0::6565:6667")};
  using Fields = std::vector<std::string>;
  struct Case {
    const char* what;
    Fields forwarded_for;  // one X-Forwarded-For field each
    bool expect;
  } cases[] = {
      {"a peer's v4 address", {"100.64.0.7"}, true},
      {"a peer's v6 address", {"fd7a:115c:a1e0::9"}, true},
      {"spaces around it", {" 100.64.0.7\t"}, true},
      {"this node's v4 address", {"100.101.102.103"}, false},
      {"this node's v6 address", {"fd7a:115c:a1e0::6565:6667"}, false},
      {"its v6 address written out in capitals", {"FD7A:115C:A1E0:0000:0:0:6565:6667"}, false},
      {"its v4 address mapped into v6", {"::ffff:100.101.102.103"}, false},
      {"its v4 address mapped into v6, in hex", {"::ffff:6465:6667"}, false},
      {"a peer's v4 address mapped into v6", {"::ffff:100.64.0.7"}, true},
      {"loopback", {"127.0.0.1"}, false},
      {"another loopback address", {"127.0.0.2"}, false},
      {"v6 loopback", {"::1"}, false},
      {"v4 loopback mapped into v6", {"::ffff:127.0.0.1"}, false},
      {"unspecified", {"0.0.0.0"}, false},
      {"v6 unspecified", {"::"}, false},
      {"absent", {}, false},
      {"empty", {""}, false},
      {"two fields of a peer", {"100.64.0.7", "100.64.0.7"}, false},
      {"a list of peers", {"100.64.0.7, 100.64.0.8"}, false},
      {"a list that ends with this node", {"100.64.0.7,100.101.102.103"}, false},
      {"a list that ends empty", {"100.64.0.7,"}, false},
      {"with a port", {"100.64.0.7:41000"}, false},
      {"v6 in brackets", {"[fd7a:115c:a1e0::9]"}, false},
      {"v6 with a zone", {"fe80::1%eth0"}, false},
      {"v4 with a leading zero", {"100.064.0.7"}, false},
      {"short v4", {"100.64.7"}, false},
      {"a name", {"box.tail1234.ts.net"}, false},
      {"unusable text", {"100.64.0.7\x80"}, false},
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty list adds no field and {""} adds an empty one, so absent and empty are separate
    // cases.
    for (const auto& v : c.forwarded_for) h.add("X-Forwarded-For", v);
    EXPECT_EQ(http::from_another_node(h, own), c.expect) << c.what;
  }
}

TEST_F(Identify, AuthorizedFollowsTheStoredEntry) {
  auto w = http::identify(s.gate, hdrs({{"Authorization", "Bearer " + VIEWER}}));
  ASSERT_TRUE(w);
  EXPECT_TRUE(http::authorized(s.gate, *w));
  // Narrowing the ports from a and c to a alone is enough to end the sign-in, as the identity
  // holds the entry as it was.
  s.entries[1].ports = std::vector<std::string>{"a"};
  s.write();
  EXPECT_FALSE(http::authorized(s.gate, *w)) << "a changed entry is a revoked one";
  // Putting the same content back makes the old identity good again: the comparison is by content,
  // not by when the file was written.
  s.entries[1].ports = std::vector<std::string>{"a", "c"};
  s.write();
  EXPECT_TRUE(http::authorized(s.gate, *w));
  s.entries[1].expires = zarv_test_web::NOW + 5;
  s.write();
  // The entry now has an expiry, so the test signs in again to hold an identity that matches it.
  w = http::identify(s.gate, hdrs({{"Authorization", "Bearer " + VIEWER}}));
  ASSERT_TRUE(w);
  EXPECT_TRUE(http::authorized(s.gate, *w));
  // This brings the clock to exactly NOW + 5, the expiry itself, which already counts as expired.
  s.now += 5;
  EXPECT_FALSE(http::authorized(s.gate, *w)) << "expired";
  s.now -= 5;
  // An unfinished array cannot be parsed, and with no entry to compare against the answer is no.
  // The write() below restores the file, and the same identity works again.
  std::ofstream(zarv_daemon::tokens::tokens_file(s.gate.paths)) << "[";
  EXPECT_FALSE(http::authorized(s.gate, *w)) << "an unreadable token file";
  s.write();
  EXPECT_TRUE(http::authorized(s.gate, *w));
  std::ofstream(s.root / "remote-disabled") << "";
  EXPECT_FALSE(http::authorized(s.gate, *w));
}

TEST(SameOrigin, Rules) {
  struct Case {
    const char* what;
    Headers headers;
    bool expect;
  } cases[] = {
      {"no origin", hdrs({{"Host", "whatever"}}), true},
      {"no origin, no host", hdrs({}), true},
      {"same, host in capitals", hdrs({{"Origin", "http://localhost:8080"}, {"Host", "LOCALHOST:8080"}}), true},
      {"origin with slash", hdrs({{"Origin", "http://localhost:8080/"}, {"Host", "localhost:8080"}}), true},
      {"other host", hdrs({{"Origin", "http://127.0.0.1:8080"}, {"Host", "localhost:8080"}}), false},
      {"default port 80", hdrs({{"Origin", "http://localhost"}, {"Host", "localhost:80"}}), true},
      {"other port", hdrs({{"Origin", "http://localhost:8081"}, {"Host", "localhost:8080"}}), false},
      {"https on loopback", hdrs({{"Origin", "https://localhost:8080"}, {"Host", "localhost:8080"}}), false},
      {"https forwarded", hdrs({{"Origin", "https://localhost:8080"}, {"Host", "localhost:8080"},
                                {"X-Forwarded-Proto", "HTTPS"}}), true},
      {"forwarded needs exactly https", hdrs({{"Origin", "https://localhost:8080"}, {"Host", "localhost:8080"},
                                              {"X-Forwarded-Proto", "https "}}), false},
      {"proxy name https", hdrs({{"Origin", "https://box.ts.net"}, {"Host", "box.ts.net"}}), true},
      {"proxy name http", hdrs({{"Origin", "http://box.ts.net"}, {"Host", "box.ts.net"}}), false},
      {"ipv6 loopback", hdrs({{"Origin", "http://[::1]:7340"}, {"Host", "[::1]:7340"}}), true},
      {"null", hdrs({{"Origin", "null"}, {"Host", "localhost:8080"}}), false},
      {"path", hdrs({{"Origin", "http://localhost:8080/x"}, {"Host", "localhost:8080"}}), false},
      {"query", hdrs({{"Origin", "http://localhost:8080/?a"}, {"Host", "localhost:8080"}}), false},
      {"user info", hdrs({{"Origin", "http://u@localhost:8080"}, {"Host", "localhost:8080"}}), false},
      {"user info in host", hdrs({{"Origin", "http://localhost:8080"}, {"Host", "u@localhost:8080"}}), false},
      {"other scheme", hdrs({{"Origin", "ftp://localhost:8080"}, {"Host", "localhost:8080"}}), false},
      {"two origins", hdrs({{"Origin", "http://localhost"}, {"Origin", "http://localhost"}, {"Host", "localhost"}}),
       false},
      {"no host", hdrs({{"Origin", "http://localhost"}}), false},
  };
  for (auto& c : cases) EXPECT_EQ(http::same_origin(c.headers), c.expect) << c.what;
}

TEST(SameOrigin, ThroughTheSocketTheSiteIsTheForwardedHost) {
  // Tailscale's proxy sends "Host: localhost" to a socket and names the site in X-Forwarded-Host.
  auto proxied = [](std::string origin, std::vector<std::string> sites) {
    Headers h = hdrs({{"Origin", origin}, {"Host", "localhost"}, {"X-Forwarded-Proto", "https"}});
    for (auto& site : sites) h.add("X-Forwarded-Host", site);
    return h;
  };
  struct Case {
    const char* what;
    Headers headers;
    bool expect;
  } cases[] = {
      {"the site", proxied("https://box.ts.net", {"box.ts.net"}), true},
      {"another site", proxied("https://evil.example", {"box.ts.net"}), false},
      {"the socket's Host", proxied("https://localhost", {"box.ts.net"}), false},
      {"no forwarded host", proxied("https://box.ts.net", {}), false},
      {"two forwarded hosts", proxied("https://box.ts.net", {"box.ts.net", "box.ts.net"}), false},
  };
  // The second argument says that the request came through the socket; with it, a missing or
  // repeated X-Forwarded-Host means no site and so no match.
  for (auto& c : cases) EXPECT_EQ(http::same_origin(c.headers, true), c.expect) << c.what;
}

}  // namespace
