// The port table's pure decisions: device answers, retirement and recording moves, change
// flags, the listener plan.
#include <gtest/gtest.h>

#include "daemon/core/listeners.h"
#include "daemon/core/plan.h"

namespace {

using namespace zarv_daemon;
using namespace zarv_daemon::daemon;
using zarv_serial::discovery::SerialNode;

// Runs the planning functions on values built in memory and compares the plans they return with
// the expected ones. The helpers make up device nodes, matches and configs parsed from TOML text,
// and the tests pass these on without opening a device or binding a socket. The larger tests loop
// over tables of cases with EXPECT, so one failing row doesn't hide the next. The test of
// remembered agents hands in its own time points, so no real time has to go by.
SerialNode usb_node(std::string name, std::string serial, uint64_t id) {
  SerialNode n;
  n.registry_id = id;
  n.name = name;
  n.callout = "/dev/" + name;
  zarv_serial::discovery::Usb usb;
  usb.identity.vid = 0x0403;
  usb.identity.pid = 0x6001;
  usb.identity.serial = std::move(serial);
  usb.identity.interface = 0;
  n.transport = usb;
  return n;
}

config::Match serial_match(std::string s) {
  config::Match m;
  m.serial = std::move(s);
  return m;
}

// A text that doesn't parse fails the test here but doesn't end it, since ASSERT needs a function
// returning void. The caller goes on with a default Config, so later mismatches may just follow
// from this first failure.
config::Config parse(std::string_view text) {
  auto c = config::Config::parse(text);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : config::Config{};
}

TEST(Answer, NoneOneOrAmbiguous) {
  std::vector<SerialNode> nodes = {usb_node("ttyUSB0", "A", 1), usb_node("ttyUSB1", "B", 2)};
  auto none = answer_for(serial_match("C"), nodes);
  EXPECT_EQ(none.told, (Told{}));
  EXPECT_FALSE(none.node);

  auto one = answer_for(serial_match("B"), nodes);
  // The answer carries the registry id given to ttyUSB1, which is 2, and no message.
  EXPECT_EQ(one.told, (Told{2, std::nullopt}));
  ASSERT_TRUE(one.node);
  EXPECT_EQ(one.node->name, "ttyUSB1");

  config::Match both;
  // Both nodes come from usb_node and share this vid, so the match can't settle on one. The answer
  // then names both candidates and gives no node, rather than taking the first.
  both.vid = 0x0403;
  auto amb = answer_for(both, nodes);
  EXPECT_EQ(amb.told, (Told{std::nullopt, "ambiguous: ttyUSB0, ttyUSB1 all match"}));
  EXPECT_FALSE(amb.node);
}

TEST(Retire, Table) {
  std::vector<SerialNode> nodes = {usb_node("ttyUSB0", "A", 1), usb_node("ttyUSB1", "B", 2)};
  // A row holds the port's name, its match and whether the config defines it; false marks an
  // ad-hoc port. The wanted plan lists the names to retire, then the recordings to move as old and
  // new name.
  struct Case {
    const char* what;
    std::vector<TableRow> rows;
    std::string next;
    RetirePlan want;
  } cases[] = {
      {"unchanged port stays", {{"a", serial_match("A"), true}}, "[ports.a]\nmatch = { serial = \"A\" }\n", {}},
      {"renamed port moves its recording",
       {{"a", serial_match("A"), true}},
       "[ports.b]\nmatch = { serial = \"A\" }\n",
       {{"a"}, {{"a", "b"}}}},
      {"no move onto a name still in the table",
       {{"a", serial_match("A"), true}, {"b", serial_match("B"), true}},
       "[ports.b]\nmatch = { serial = \"A\" }\n",
       {{"a", "b"}, {}}},
      {"changed match retires without a move",
       {{"a", serial_match("A"), true}},
       "[ports.a]\nmatch = { serial = \"B\" }\n",
       {{"a"}, {}}},
      {"removed port", {{"a", serial_match("A"), true}}, "", {{"a"}, {}}},
      {"ad-hoc port claimed by an identical match",
       {{"ttyUSB0", serial_match("A"), false}},
       "[ports.board]\nmatch = { serial = \"A\" }\n",
       {{"ttyUSB0"}, {{"ttyUSB0", "board"}}}},
      {"ad-hoc port claimed through its device",
       {{"ttyUSB1", serial_match("B"), false}},
       "[ports.board]\nmatch = { vid = 0x0403, pid = 0x6001, serial = \"B\" }\n",
       {{"ttyUSB1"}, {{"ttyUSB1", "board"}}}},
      {"ad-hoc port whose name a configured port takes",
       {{"ttyUSB1", serial_match("B"), false}},
       "[ports.ttyUSB1]\nmatch = { serial = \"Z\" }\n",
       {{"ttyUSB1"}, {}}},
      {"ad-hoc port claimed under its own name moves nothing",
       {{"ttyUSB0", serial_match("A"), false}},
       "[ports.ttyUSB0]\nmatch = { serial = \"A\" }\n",
       {{"ttyUSB0"}, {}}},
      {"unclaimed ad-hoc port stays", {{"ttyUSB0", serial_match("A"), false}}, "", {}},
  };
  // The nodes matter where two matches differ in text but mean the same device. The ad-hoc match
  // has just serial B and the configured one adds vid and pid, yet both select ttyUSB1, so its
  // recording moves to board. In the case with a and b in the table, b takes over serial A: both
  // rows retire, but a's recording can't move to b because that name is still in the table.
  for (const auto& c : cases) EXPECT_EQ(plan_retire(c.rows, parse(c.next), nodes), c.want) << c.what;
}

TEST(Changes, GlobalAndPerPort) {
  auto base = parse("[ports.a]\nmatch = { serial = \"A\" }\n[ports.b]\nmatch = { serial = \"B\" }\n");
  EXPECT_FALSE(global_changed(base, base));
  EXPECT_FALSE(port_changed(base, base, "a", false));

  // A setting inside one port's table marks that port alone: a has changed, b and the global part
  // have not.
  auto prompt = parse("[ports.a]\nmatch = { serial = \"A\" }\nprompt = '\\$ $'\n[ports.b]\nmatch = { serial = \"B\" }\n");
  EXPECT_FALSE(global_changed(base, prompt));
  EXPECT_TRUE(port_changed(base, prompt, "a", false));
  EXPECT_FALSE(port_changed(base, prompt, "b", false));

  // Defaults reach beyond a single port table, so a change there counts as global.
  auto baud = parse("[defaults]\nbaud = 9600\n[ports.a]\nmatch = { serial = \"A\" }\n[ports.b]\nmatch = { serial = \"B\" }\n");
  EXPECT_TRUE(global_changed(base, baud));

  // Listener settings count neither as a global change nor as a port change; plan_restart deals
  // with listeners separately.
  auto remote = parse("[remote]\nhttp_port = 8080\n[ports.a]\nmatch = { serial = \"A\" }\n[ports.b]\nmatch = { serial = \"B\" }\n");
  EXPECT_FALSE(global_changed(base, remote));
  EXPECT_FALSE(port_changed(base, remote, "a", false));

  // A port found in the new config but not in the old one counts as changed.
  auto added = parse("[ports.c]\nmatch = { serial = \"C\" }\n");
  EXPECT_TRUE(port_changed(base, added, "c", false));
}

// The ports the RFC 2217 entries of these tests lend.
const std::string PORTS_A_B = "[ports.a]\nmatch = { serial = \"A\" }\n[ports.b]\nmatch = { serial = \"B\" }\n";

TEST(Listeners, PlanAndLoopback) {
  // The entries are written b before a to show that the plan doesn't keep the order of the text: a
  // with 4000 comes first.
  auto c = parse("[remote]\nhttp_port = 8080\nrfc2217_bind = \"::1\"\n[remote.rfc2217]\nb = 4001\na = 4000\n" + PORTS_A_B);
  auto p = plan_listeners(c.remote);
  EXPECT_EQ(p.http, 8080);
  EXPECT_EQ(p.bind, "::1");
  ASSERT_EQ(p.rfc2217.size(), 2u);
  EXPECT_EQ(p.rfc2217[0], (std::pair<std::string, uint16_t>{"a", 4000}));

  EXPECT_TRUE(is_loopback("127.0.0.1"));
  EXPECT_TRUE(is_loopback("127.1.2.3"));
  EXPECT_TRUE(is_loopback("::1"));
  EXPECT_TRUE(is_loopback("::ffff:127.0.0.1"));
  EXPECT_TRUE(is_loopback("::FFFF:127.3.2.1"));
  EXPECT_FALSE(is_loopback("::ffff:10.0.0.1"));
  // Without the ffff group this isn't a mapped address, so the 127 at its end doesn't make it
  // loopback.
  EXPECT_FALSE(is_loopback("::127.0.0.1"));
  EXPECT_FALSE(is_loopback("0.0.0.0"));
  EXPECT_FALSE(is_loopback("192.168.1.5"));
  EXPECT_FALSE(is_loopback("::"));
  // An IPv6 address needs brackets, or the colon before the port would read as part of the
  // address.
  EXPECT_EQ(socket_address("::1", 4000), "[::1]:4000");
  EXPECT_EQ(socket_address("127.0.0.1", 4000), "127.0.0.1:4000");
}

TEST(Listeners, RestartTouchesOnlyWhatChanged) {
  // The fields are key, lent port, bind address and TCP port. The key names the listener and stays
  // the same when address or port change, which is how a, a_port and a_bind are recognised as one
  // listener with new settings.
  const ListenerBinding web{"http", "", "127.0.0.1", 8080};
  const ListenerBinding web2{"http", "", "127.0.0.1", 8081};
  const ListenerBinding a{"rfc2217:a", "a", "127.0.0.1", 4000};
  const ListenerBinding a_port{"rfc2217:a", "a", "127.0.0.1", 4002};
  const ListenerBinding a_bind{"rfc2217:a", "a", "::1", 4000};
  const ListenerBinding b{"rfc2217:b", "b", "127.0.0.1", 4001};
  // stop and start are the steps to carry out; the last three lists sort the same keys for the
  // report. A key in both stop and start counts as restarted and appears in neither of the other
  // two: moving the web port from 8080 to 8081 stops http, starts http and reports one restart.
  struct Case {
    std::string name;
    std::vector<ListenerBinding> running;
    std::vector<ListenerBinding> wanted;
    std::vector<std::string> stop;
    std::vector<std::string> start;  // keys
    std::vector<std::string> restarted, stopped, started;
  };
  std::vector<Case> cases = {
      {"unchanged", {web, a, b}, {web, a, b}, {}, {}, {}, {}, {}},
      {"first start", {}, {web, a}, {}, {"http", "rfc2217:a"}, {}, {}, {"http", "rfc2217:a"}},
      {"switched off", {web, a}, {}, {"http", "rfc2217:a"}, {}, {}, {"http", "rfc2217:a"}, {}},
      {"web port", {web, a}, {web2, a}, {"http"}, {"http"}, {"http"}, {}, {}},
      {"rfc2217 port", {web, a, b}, {web, a_port, b}, {"rfc2217:a"}, {"rfc2217:a"}, {"rfc2217:a"}, {}, {}},
      {"bind address", {a}, {a_bind}, {"rfc2217:a"}, {"rfc2217:a"}, {"rfc2217:a"}, {}, {}},
      {"entry removed", {web, a, b}, {web, b}, {"rfc2217:a"}, {}, {}, {"rfc2217:a"}, {}},
      {"entry added", {web, b}, {web, a, b}, {}, {"rfc2217:a"}, {}, {}, {"rfc2217:a"}},
      // One whose bind failed runs nowhere: it is tried again.
      {"failed before", {a}, {web, a}, {}, {"http"}, {}, {}, {"http"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, ListenerBinding> running;
    for (const auto& r : c.running) running.emplace(r.key, r);
    ListenerChanges got = plan_restart(running, c.wanted);
    std::vector<std::string> start;
    // The plan keeps whole bindings for what is to be started, but the table lists keys, so they
    // are reduced to keys before comparing.
    for (const auto& s : got.start) start.push_back(s.key);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(got.restarted(), c.restarted);
    EXPECT_EQ(got.stopped(), c.stopped);
    EXPECT_EQ(got.started(), c.started);
  }
}

TEST(Listeners, BindingsInStartOrder) {
  // The configured bind address applies to the RFC 2217 entries, while http stays on 127.0.0.1.
  // The http binding comes first, then the entries by name.
  auto c = parse("[remote]\nhttp_port = 8080\nrfc2217_bind = \"::1\"\n[remote.rfc2217]\nb = 4001\na = 4000\n" + PORTS_A_B);
  EXPECT_EQ(listener_bindings(plan_listeners(c.remote)),
            (std::vector<ListenerBinding>{{"http", "", "127.0.0.1", 8080},
                                       {"rfc2217:a", "a", "::1", 4000},
                                       {"rfc2217:b", "b", "::1", 4001}}));
  EXPECT_TRUE(listener_bindings(plan_listeners(parse("").remote)).empty());
}

TEST(ReloadSummary, NamesTheTablesThatChanged) {
  auto base = parse("[ports.a]\nmatch = { serial = \"A\" }\n");
  EXPECT_EQ(changed_tables(base, base), std::vector<std::string>{});
  // The ports table is the same in both configs and so isn't named. The changed ones come out as
  // agents, remote, although the text has them the other way round.
  auto next = parse("[ports.a]\nmatch = { serial = \"A\" }\n[remote]\nowners = [\"me\"]\n[agents.bot]\ntrust = \"trusted\"\n");
  EXPECT_EQ(changed_tables(base, next), (std::vector<std::string>{"agents", "remote"}));
}

TEST(ReloadSummary, SaysWhatChanged) {
  using Names = std::vector<std::string>;
  // Takes the lists in the order the summary prints them, except tables, which the summary puts
  // first; it stands last here so that cases without changed tables can leave it out.
  auto report = [](Names stopped, Names started, Names settings, Names restarted, Names gone, Names added,
                   Names tables = {}) {
    ReloadReport r;
    r.tables_changed = std::move(tables);
    r.ports_stopped = std::move(stopped);
    r.ports_started = std::move(started);
    r.new_settings = std::move(settings);
    r.listeners_restarted = std::move(restarted);
    r.listeners_stopped = std::move(gone);
    r.listeners_started = std::move(added);
    return r;
  };
  struct Case {
    ReloadReport report;
    std::string want;
  };
  std::vector<Case> cases = {
      {report({}, {}, {}, {}, {}, {}), "config reloaded: nothing changed"},
      {report({}, {}, {"a", "b"}, {}, {}, {}, {"policy", "agents"}),
       "config reloaded: tables changed: policy, agents; new settings for a, b"},
      {report({}, {}, {}, {}, {}, {}, {"remote"}), "config reloaded: tables changed: remote"},
      {report({"old"}, {"new"}, {}, {}, {"rfc2217:old"}, {}),
       "config reloaded: ports stopped: old; ports started: new; listeners stopped: rfc2217:old"},
      {report({}, {}, {}, {"http", "rfc2217:a"}, {}, {"rfc2217:b"}),
       "config reloaded: listeners restarted: http, rfc2217:a; listeners started: rfc2217:b"},
  };
  // Clauses with an empty list are left out and the rest keep a fixed order; with all lists empty
  // the summary says that nothing changed.
  for (const auto& c : cases) EXPECT_EQ(reload_summary(c.report), c.want);
}

}  // namespace

namespace {

TEST(SeenAgentsTest, ForgetsAfter300sAndStopsAtTheLimit) {
  using zarv_daemon::daemon::SeenAgents;
  using namespace std::chrono_literals;
  SeenAgents seen;
  auto t0 = SeenAgents::Clock::time_point{} + 1000s;
  seen.saw("b#2", t0);
  seen.saw("a#1", t0 + 10s);
  // Names come back sorted, not in the order they were seen. At 300s the age of b#2 reaches the
  // limit exactly and it is dropped, while a#1 is 290s old and stays.
  EXPECT_EQ(seen.recent(t0 + 299s), (std::vector<std::string>{"a#1", "b#2"}));
  EXPECT_EQ(seen.recent(t0 + 300s), (std::vector<std::string>{"a#1"}));

  SeenAgents full;
  // Fills the memory with distinct names seen at the same moment. One second later none has
  // expired, so there is no room for late#1, and it is turned away instead of pushing out an older
  // name.
  for (size_t i = 0; i < SeenAgents::LIMIT; ++i) full.saw("agent#" + std::to_string(i), t0);
  full.saw("late#1", t0 + 1s);
  auto names = full.recent(t0 + 1s);
  EXPECT_EQ(names.size(), SeenAgents::LIMIT);
  // The binary search relies on recent() returning sorted names.
  EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "late#1"));
  // One already known is refreshed and outlives the others.
  full.saw("agent#7", t0 + 100s);
  // agent#7 was last seen 250s ago and stays; the others are 350s old and gone.
  EXPECT_EQ(full.recent(t0 + 350s), (std::vector<std::string>{"agent#7"}));
}

// Recordings of actors that did not acknowledge their stop stay where they are, and their
// names are not started again: one recording, one writer.
TEST(AfterAcks, UnacknowledgedPortsHeldBack) {
  // Three ports retire, but c has no recording to move, so an unacknowledged c adds to the names
  // held back without taking away a move.
  RetirePlan plan{{"a", "b", "c"}, {{"a", "x"}, {"b", "y"}}};
  struct Case {
    std::set<std::string> acked;
    // The moves that may go ahead, then the names held back. With a and c acknowledged, a still
    // moves to x, while b's move is dropped and b is held back.
    AfterAcks want;
  } cases[] = {
      {{"a", "b", "c"}, {{{"a", "x"}, {"b", "y"}}, {}}},
      {{"a", "c"}, {{{"a", "x"}}, {"b"}}},
      {{"c"}, {{}, {"a", "b"}}},
      {{}, {{}, {"a", "b", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(after_acks(plan, c.acked), c.want) << c.acked.size();
  EXPECT_EQ(after_acks(RetirePlan{}, {}), AfterAcks{});
}

}  // namespace
