/*
 * Calls the HTTP page handlers directly, with no server or socket, and compares whole responses:
 * status, header list and body. Handlers that need a sign-in get the gate of a StateDir, whose
 * tokens a test adds before it asks, and whose clock stands at a fixed time so that cookie
 * lifetimes come out exact. Header lists are compared as ordered vectors, so a header that moves,
 * doubles or goes missing fails a test. The embedded script is also read as text and held against
 * the daemon's own character tables, and the route table is checked without running any handler.
 */
#include "daemon/http/pages.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/utf8.h"
#include "daemon/http/assets.h"
#include "daemon/http/server.h"
#include "web_fixture.h"

namespace http = zarv_daemon::http;
using http::Headers;
using http::Response;
using zarv_test_web::StateDir;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Sets nothing beyond the method, target and given headers. A case without a Host entry therefore
// really tests a request that has no Host.
http::Request get(std::string target, Fields headers = {}) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// The order matters, because these are compared with the response's field vector element by
// element. Which 401 answers carry this pair differs by handler: whoami's does, those of index and
// ports do not.
const Fields PRIVATE = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
const Fields HINT = {{"Content-Type", "text/plain; charset=utf-8"}};

// Takes `a` by value, so the shared constants stay unchanged when they are extended. `b` goes
// behind `a`, and callers must pass them in the order in which the response lists its headers.
Fields plus(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Pages, FixedTexts) {
  EXPECT_EQ(http::SIGN_IN_HINT.size(), 89u);
  // No inline script runs on the page: its script is a file of its own.
  EXPECT_EQ(http::PAGE_POLICY, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                               "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

TEST(Pages, IndexAndSignIn) {
  StateDir s;
  s.add("ownertok", "alice", "owner");
  // The fixture's clock stays at NOW, so this token has exactly 90 seconds left, and the cookie
  // below must say Max-Age=90.
  s.add("viewtok", "bob", "viewer", std::nullopt, zarv_test_web::NOW + 90);
  // 60 days are 5184000 seconds, more than the 2592000 (30 days) a cookie may last. The cookie for
  // this token must show the cap and not the time the token has left.
  s.add("longtok", "carol", "owner", std::nullopt, zarv_test_web::NOW + 60 * 86400);
  s.add("agenttok", "ci", "agent");

  // Without a token parameter the page is served to a caller who has not signed in. Only a token
  // in the query leads to the 303, 401 and 400 answers below.
  Response page = http::index(s.gate, get("/"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.fields, plus({{"Content-Type", "text/html; charset=utf-8"},
                                       {"Content-Security-Policy", std::string(http::PAGE_POLICY)},
                                       {"X-Frame-Options", "DENY"}},
                                      PRIVATE));
  EXPECT_EQ(page.payload(), http::embedded::INDEX_HTML);

  struct Case {
    const char* what;
    std::string target;
    Fields headers;
    unsigned status;
    std::string cookie;  // empty: no Set-Cookie expected
  } cases[] = {
      {"empty token", "/?token=", {{"Host", "127.0.0.1:8080"}}, 401, ""},
      {"unknown token", "/?token=zzz", {{"Host", "127.0.0.1:8080"}}, 401, ""},
      {"agent token", "/?token=agenttok", {{"Host", "127.0.0.1:8080"}}, 401, ""},
      {"owner on loopback", "/?token=ownertok", {{"Host", "127.0.0.1:8080"}}, 303,
       "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000"},
      {"forwarded https", "/?token=ownertok", {{"Host", "localhost:8080"}, {"X-Forwarded-Proto", "https"}}, 303,
       "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000; Secure"},
      {"forwarded HTTPS is not https", "/?token=ownertok",
       {{"Host", "localhost:8080"}, {"X-Forwarded-Proto", "HTTPS"}}, 303,
       "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000"},
      {"tailnet host", "/?token=ownertok", {{"Host", "box.tail1.ts.net"}, {"X-Forwarded-Proto", "http"}}, 303,
       "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000; Secure"},
      {"LOCALHOST is another host here", "/?token=ownertok", {{"Host", "LOCALHOST"}}, 303,
       "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000; Secure"},
      {"ipv6 loopback", "/?token=ownertok", {{"Host", "[::1]:80"}}, 303,
       "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000"},
      {"no host", "/?token=ownertok", {}, 303, "zarv_token=ownertok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000"},
      {"expires in 90 s", "/?token=viewtok", {{"Host", "127.0.0.1"}}, 303,
       "zarv_token=viewtok; HttpOnly; SameSite=Strict; Path=/; Max-Age=90"},
      {"expires in 60 days", "/?token=longtok", {{"Host", "127.0.0.1"}}, 303,
       "zarv_token=longtok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000"},
      {"two tokens", "/?token=ownertok&token=ownertok", {}, 400, ""},
  };
  // The table holds three kinds of answer. For a 303 and a 401 the headers and body are checked in
  // full, while the 400 for a repeated token is checked by its status alone.
  for (auto& c : cases) {
    Response r = http::index(s.gate, get(c.target, c.headers));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 303) {
      // The redirect goes to a bare "/", so the token is no longer in the address the browser
      // loads next. Comparing the full list also shows that exactly one cookie is set and that the
      // answer may not be stored.
      EXPECT_EQ(r.headers.fields, plus({{"Location", "/"}, {"Set-Cookie", c.cookie}}, PRIVATE)) << c.what;
      EXPECT_EQ(r.payload(), "") << c.what;
    } else if (c.status == 401) {
      EXPECT_EQ(r.headers.fields, HINT) << c.what << ": no private headers";
      EXPECT_EQ(r.payload(), http::SIGN_IN_HINT) << c.what;
    }
  }
}

TEST(Pages, Assets) {
  struct Case {
    const char *name, *type, *cache;
  } cases[] = {
      {"xterm.js", "text/javascript", "max-age=86400"},
      {"addon-fit.js", "text/javascript", "max-age=86400"},
      {"xterm.css", "text/css", "max-age=86400"},
      {"console.js", "text/javascript", "no-store"},  // changes with the page
      {"console.css", "text/css", "no-store"},
      {"connection.js", "text/javascript", "no-store"},
  };
  // Cache lifetime depends on the file: the xterm files and the fit addon may be kept for 86400
  // seconds, one day, while the page's own scripts and styles must be fetched anew.
  for (const auto& c : cases) {
    Response r = http::asset(c.name);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.headers.fields, (Fields{{"Content-Type", c.type}, {"Cache-Control", c.cache}})) << c.name;
  }
  EXPECT_EQ(http::asset("xterm.js").payload().size(), http::embedded::XTERM_JS.size());
  // Every file of the page itself is served as it is, and never cached.
  ASSERT_FALSE(http::embedded::PAGE_FILES.empty());
  for (const auto& [name, body] : http::embedded::PAGE_FILES) {
    Response r = http::asset(name);
    EXPECT_EQ(r.status, 200u) << name;
    EXPECT_EQ(r.headers.one("Cache-Control"), "no-store") << name;
    EXPECT_EQ(r.payload(), body) << name;
  }
  EXPECT_NE(http::embedded::INDEX_HTML.find("<script type=\"module\" src=\"/assets/console.js\"></script>"), std::string_view::npos);
  // Names must match exactly: upper case, an added suffix and the empty name all miss.
  // "index.html" misses too, since the page is reached through "/" and not as an asset. A miss has
  // neither headers nor a body.
  for (auto name : {"xterm.JS", "xterm.js.map", "", "index.html"}) {
    Response r = http::asset(name);
    EXPECT_EQ(r.status, 404u) << name;
    EXPECT_TRUE(r.headers.fields.empty());
    EXPECT_EQ(r.payload(), "");
  }
}

// The page marks the same hidden characters as every other surface: its table, read from the
// script that is served, equals the daemon's.
TEST(Pages, ScriptMarksTheDaemonsHiddenCharacters) {
  // The copy keeps the text alive after the temporary response is gone. `js` and `table` are views
  // into it and own nothing.
  const std::string served(http::asset("text.js").payload());
  std::string_view js = served;
  auto begin = js.find("const HIDDEN = [");
  ASSERT_NE(begin, std::string_view::npos);
  auto end = js.find("];", begin);
  ASSERT_NE(end, std::string_view::npos);
  // Cuts the text off before the closing bracket, so that hexadecimal numbers further down in the
  // script are not read as part of the table.
  std::string_view table = js.substr(begin, end - begin);
  std::vector<uint32_t> numbers;
  // Reads each "0x" number and continues behind its digits. With "0x200b, 0x200f" the first step
  // parses "200b, 0x", stops at the comma with `used` at 4, and moves `at` on by 6. Eight
  // characters are enough for any 32-bit value.
  for (size_t at = table.find("0x"); at != std::string_view::npos; at = table.find("0x", at)) {
    size_t used = 0;
    numbers.push_back(static_cast<uint32_t>(std::stoul(std::string(table.substr(at + 2, 8)), &used, 16)));
    at += 2 + used;
  }
  // Flattened to first, last, first, last, as the numbers stand in the script. The comparison
  // therefore also fails when the ranges are the same but in another order.
  std::vector<uint32_t> want;
  for (const auto& r : zarv_base::hidden_ranges()) {
    want.push_back(r.first);
    want.push_back(r.last);
  }
  EXPECT_EQ(numbers, want);
  // And on an approval both show only printable ASCII as itself.
  std::string plain = fmt::format("const PLAIN = [0x{:02x}, 0x{:02x}];", static_cast<uint32_t>(zarv_base::PLAIN_FIRST),
                                  static_cast<uint32_t>(zarv_base::PLAIN_LAST));
  // The script is searched for this exact text, so its spacing and its lower-case hexadecimal
  // digits have to match as well as the two values.
  EXPECT_NE(js.find(plain), std::string_view::npos) << plain;
}

TEST(Pages, WhoAmIAndPorts) {
  StateDir s;
  s.add("ownertok", "alice", "owner");
  s.add("scoped", "bob", "viewer", std::vector<std::string>{"a", "c"});
  // An empty port list is not the same as no list. This owner counts as scoped and sees no port,
  // while "ownertok", without a list, sees them all.
  s.add("none", "nobody", "owner", std::vector<std::string>{});
  s.add("agenttok", "ci", "agent");
  auto bearer = [](std::string t) {
    Headers h;
    h.add("Authorization", "Bearer " + t);
    return h;
  };
  // Stands in for the daemon's port list. The handler gets all four ports whoever asks, so any
  // difference in the answers below comes from its own filtering.
  auto all = [] {
    std::vector<zarv_proto::PortInfo> v(4);
    v[0].name = "a";
    v[1].name = "b";
    v[2].name = "c";
    v[3].name = "d";
    return v;
  };

  Response r = http::whoami(s.gate, bearer("ownertok"), true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.payload(), R"({"name":"alice","role":"owner","scoped":false,"frozen":true})");
  EXPECT_EQ(r.headers.fields, plus({{"Content-Type", "application/json"}}, PRIVATE));
  r = http::whoami(s.gate, bearer("none"), false);
  EXPECT_EQ(r.payload(), R"({"name":"nobody","role":"owner","scoped":true,"frozen":false})");
  // A known token with the wrong role gets 403 with an empty body. The sign-in hint is kept for
  // callers who are not signed in at all.
  r = http::whoami(s.gate, bearer("agenttok"), false);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.payload(), "");
  EXPECT_EQ(r.headers.fields, PRIVATE);
  r = http::whoami(s.gate, Headers{}, false);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.payload(), http::SIGN_IN_HINT);
  EXPECT_EQ(r.headers.fields, plus(HINT, PRIVATE));

  // Joins the names in the order of the answer, so one string checks both the selection and the
  // order. It dereferences the parsed JSON without checks and is meant only for answers that hold
  // a port list.
  auto names = [&](const Response& r) {
    auto v = zarv_proto::json::parse(r.payload());
    std::string out;
    for (auto& p : *v->get("ports")->as_array()) out += *p.get("name")->as_string();
    return out;
  };
  EXPECT_EQ(names(http::ports(s.gate, bearer("ownertok"), all)), "abcd");
  EXPECT_EQ(names(http::ports(s.gate, bearer("scoped"), all)), "ac");
  EXPECT_EQ(names(http::ports(s.gate, bearer("agenttok"), all)), "abcd") << "agents see the list too";
  r = http::ports(s.gate, bearer("none"), all);
  EXPECT_EQ(r.payload(), R"({"ports":[]})");
  EXPECT_EQ(r.headers.fields, plus({{"Content-Type", "application/json"}}, PRIVATE));
  r = http::ports(s.gate, Headers{}, all);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.headers.fields, HINT) << "no private headers on this 401";
}

TEST(Routes, Table) {
  using http::Route;
  struct Case {
    const char* method;
    const char* target;
    Route route;
    const char* file;
  } cases[] = {
      {"GET", "/", Route::Index, ""},
      {"GET", "/?token=abc", Route::Index, ""},
      {"POST", "/", Route::MethodNotAllowed, ""},
      {"GET", "/assets/xterm.js", Route::Asset, "xterm.js"},
      {"GET", "/assets/a%2Eb", Route::Asset, "a.b"},
      {"GET", "/assets/a/b", Route::NotFound, ""},
      {"GET", "/assets/", Route::NotFound, ""},
      {"GET", "/api/whoami", Route::WhoAmI, ""},
      {"GET", "/api/ports", Route::Ports, ""},
      {"GET", "/api/ports/", Route::NotFound, ""},
      {"DELETE", "/api/ports", Route::MethodNotAllowed, ""},
      {"GET", "/ws", Route::Ws, ""},
      {"POST", "/mcp", Route::Mcp, ""},
      {"DELETE", "/mcp", Route::Mcp, ""},
      {"PATCH", "/mcp", Route::Mcp, ""},
      {"GET", "/nothing", Route::NotFound, ""},
      {"POST", "/nothing", Route::NotFound, ""},
  };
  // `file` is filled for assets alone and is already percent-decoded: "a%2Eb" arrives as "a.b". A
  // known path with a wrong method gives MethodNotAllowed, an unknown path NotFound whatever the
  // method, and /mcp takes every method tried here.
  for (auto& c : cases) {
    auto r = http::route(c.method, c.target);
    EXPECT_EQ(r.route, c.route) << c.method << " " << c.target;
    EXPECT_EQ(r.file, c.file) << c.target;
  }
}

TEST(PrivateResponse, ReplacesEarlierValues) {
  Response r;
  r.headers.add("Cache-Control", "max-age=5");
  r = http::private_response(std::move(r));
  // Asks for all values, since a second Cache-Control added beside the first would leave max-age=5
  // in the response.
  EXPECT_EQ(r.headers.all("Cache-Control"), (std::vector<std::string_view>{"no-store"}));
}

}  // namespace
