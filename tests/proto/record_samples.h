/*
 * Lets the record tests loop over many C++ types without naming them. record_kinds builds the
 * samples as C++ values, and kind_of turns them into compact JSON texts and wraps the type's
 * reader and writer in one function. A test parses a sample, changes it, and hands it to
 * read_write, which gives nothing if the record refuses it. To cover a new record type, add a
 * kind_of entry to record_kinds; the tests then pick it up by themselves.
 */
#pragma once
// Every record type with full and sparse sample values, behind one type-erased interface, for
// the oracle and mutation tests.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/control.h"
#include "proto/json.h"
#include "proto/port.h"
#include "proto/remote.h"
#include "proto/setup.h"
#include "proto/since.h"
#include "proto/skills.h"

namespace proto_test {

// The type is known only inside read_write, and the rest is plain text. The tests use name in
// failure messages and to leave out kinds that a check does not suit.
struct RecordKind {
  std::string name;
  std::vector<std::string> samples;  // compact JSON of sample values
  // Reads a value; on success gives the record written compact and indented.
  std::function<std::optional<std::pair<std::string, std::string>>(zarv_proto::json::Value)> read_write;
};

// The first string is compact and the second indented. The writers fill c and i while to_json
// runs, so the pair is built after both calls.
template <class T>
std::pair<std::string, std::string> write_both(const T& t) {
  std::string c, i;
  zarv_proto::json::Writer wc(c), wi(i, true);
  t.to_json(wc);
  t.to_json(wi);
  return {c, i};
}

// T is fixed inside the lambda, which captures nothing, so the resulting RecordKind does not
// depend on samples or name staying alive.
template <class T>
RecordKind kind_of(std::string name, std::vector<T> samples) {
  RecordKind k;
  k.name = std::move(name);
  // Keeps the compact form, which the list form test later compares with the written text
  // character by character.
  for (const T& s : samples) k.samples.push_back(write_both(s).first);
  k.read_write = [](zarv_proto::json::Value v) -> std::optional<std::pair<std::string, std::string>> {
    auto r = T::from_json(std::move(v));
    if (!r) return std::nullopt;
    return write_both(*r);
  };
  return k;
}

// Builds a fresh list on each call. The mutation test picks entries by random index, so adding or
// moving a kind changes what its fixed seed produces.
inline std::vector<RecordKind> record_kinds() {
  using namespace zarv_proto;
  using namespace zarv_proto::control;
  using zarv_proto::control::Mode;
  std::vector<RecordKind> kinds;
  // Sets the optional fields too, so this sample is written with all 15 keys.
  PortInfo p;
  p.name = "board";
  p.configured = true;
  p.state = PortState::Busy{{"screen", "minicom \"x\""}};
  p.node = "/dev/ttyUSB0";
  p.identity = "A1";
  p.baud = 115200;
  p.clients = 3;
  // 1048576 is above 65535, so randomize_leaves redraws it from the 32-bit range and not from the
  // 16-bit one. The same holds for the baud rate above.
  p.head = 1u << 20;
  p.context = Context::Uboot;
  p.mode = Mode::Delegated{"claude", 1700000000};
  p.frozen = true;
  p.lent = true;
  p.human_busy = true;
  p.description = "lab é board\n";
  p.recording_stopped = "writing the recording: No space left on device (os error 28)";
  // Pairs the full record with a default one, in which the optional keys are missing and node is
  // null.
  kinds.push_back(kind_of<PortInfo>("PortInfo", {p, PortInfo{}}));
  kinds.push_back(kind_of<PortState>("PortState", {PortState::Faulted{"x"}, PortState::Open{}, PortState::Busy{{"a"}}}));
  kinds.push_back(kind_of<Mode>("Mode", {Mode::Delegated{"a", 5}, Mode::Observe{}}));
  // The Raw text is four characters, a backslash followed by x03, and not a control byte. Its
  // backslash has to be escaped again in JSON.
  kinds.push_back(kind_of<SendInput>("SendInput", {SendInput::Line{"ls"}, SendInput::Ctrl{U'c'}, SendInput::Raw{"\\x03"}}));
  kinds.push_back(kind_of<SearchMatch>("SearchMatch", {SearchMatch{5, "12:00:00.000", 99, "l", {"a"}, {"b", "c"}}}));
  kinds.push_back(kind_of<Omitted>("Omitted", {Omitted{1, 2, 3}}));
  // The first sample fills in the optional parts, the second has just what make sets. The negative
  // exit code below reaches the signed branch of randomize_leaves.
  TxnResult t = TxnResult::make("p", TxnStatus::Timeout, Context::Linux).with_reason("slow");
  t.output = "out\r\n";
  t.exit_code = -3;
  t.ticket = 4;
  t.prompt = "# ";
  t.cursor_start = 1;
  t.cursor_end = 2;
  t.omitted = Omitted{1, 2, 3};
  t.elapsed_ms = 1234;
  kinds.push_back(kind_of<TxnResult>("TxnResult", {t, TxnResult::make("p", TxnStatus::Done, Context::Unknown)}));
  // The last field is left empty on purpose, so the record is also tried with a missing optional
  // value.
  kinds.push_back(kind_of<Ticket>("Ticket", {Ticket{1, "p", "a", "exec", "reboot", "linux", 2, 3, std::nullopt}}));
  {
    using namespace zarv_proto::setup;
    // r is filled in part and is used again below: in the policy, as a sample of its own and twice
    // in the pack. The deny list holds a rule with nothing set, so an empty rule inside a list is
    // covered as well.
    RuleFields r;
    r.principal = "a*";
    r.payload = "rm";
    PolicyFields pf;
    pf.default_action = "ask";
    pf.packs = std::vector<std::string>{"base"};
    pf.allow = {r};
    pf.deny = {RuleFields{}};
    pf.rate = RateFields{1, 2};
    pf.mode = "strict";
    kinds.push_back(kind_of<PolicyFields>("PolicyFields", {pf, PolicyFields{}}));
    kinds.push_back(kind_of<RuleFields>("RuleFields", {r}));
    kinds.push_back(kind_of<RateFields>("RateFields", {RateFields{7, 8}}));
    // Values are given by position, so they must follow the order of the fields in the struct.
    // Swapping two strings would still compile.
    PortFields f{"d", 9600, true, "lf", "$ ", "5ms", "dtr", "rts", {"secret"}};
    kinds.push_back(kind_of<PortFields>("PortFields", {f, PortFields{}}));
    kinds.push_back(kind_of<PortEntry>("PortEntry", {PortEntry{"a", "serial A1", "serial", f, true}}));
    // The two larger numbers are below 65536, so the redraw in randomize_leaves keeps them within
    // 16 bits.
    kinds.push_back(kind_of<DeviceInfo>(
        "DeviceInfo", {DeviceInfo{"/dev/ttyUSB0", "ttyUSB0", "l", "i", "p", "m", 1027, 24577, "s", 17, "d", "a", false, {"h"}}}));
    kinds.push_back(kind_of<PackInfo>("PackInfo", {PackInfo{"n", "deny", "t", "s", true, {r, r}}}));
    kinds.push_back(kind_of<AgentTrust>("AgentTrust", {AgentTrust{"a", "low", {"x"}}}));
    // The strings differ from one another, so two fields mixed up in reading would show in the
    // written text.
    kinds.push_back(kind_of<JournalEntry>("JournalEntry", {JournalEntry{1, "p", "k", "t", "a", "b", "c", "d", "e"}}));
  }
  {
    using namespace zarv_proto::remote;
    // The port numbers fit 16 bits and are redrawn within 16 bits, so a randomized record still
    // passes the u16 check on them.
    RemoteFields f;
    f.http_port = 8080;
    f.owners = {"o@x"};
    f.viewers = {"v@x"};
    f.rfc2217 = {{"a", 2217}, {"b", 2218}};
    f.rfc2217_bind = "127.0.0.1";
    RemoteState s;
    s.enabled = true;
    s.fields = f;
    s.http = Listener{true, std::nullopt};
    // A listener that is down and carries an error text, next to the http one above, which is up
    // and has none.
    s.rfc2217 = {{"a", Listener{false, "in use"}}};
    s.tokens = {TokenInfo{"t", "agent", std::vector<std::string>{"a"}, 9, 1, false}};
    // ports is empty here but holds a list in the token above, so both its null and its list form
    // are written.
    s.grants = {GrantInfo{"g", "human", std::nullopt, "ssh-ed25519 AAA", "c"}};
    s.remote_login = true;
    s.tailscale = TailscaleInfo{true, "n", false};
    s.macs = {BenchMac{"m", "me@m", "/bin/zarv"}};
    s.command = "/usr/bin/zarv";
    kinds.push_back(kind_of<RemoteState>("RemoteState", {s, RemoteState{}}));
    kinds.push_back(kind_of<RemoteFields>("RemoteFields", {f}));
  }
  {
    using namespace zarv_proto::skills;
    SkillInfo i{"p", "n", "t", true, 3, 99, true, true, "claude", {"claude", "codex"}};
    // Nests the SkillInfo above together with a proposal and one history entry, so one sample
    // covers the inner records too.
    SkillDetail d{i, "d", "auto", "notes", "facts", "text", SkillProposal{"a", 1, "n", "d"},
                  {SkillVersion{1, 2, "b", "d", "n"}}, "/p"};
    kinds.push_back(kind_of<SkillDetail>("SkillDetail", {d, SkillDetail{}}));
    kinds.push_back(kind_of<SkillInfo>("SkillInfo", {i}));
  }
  // Since: written compact only; its indented form has the same shape.
  RecordKind since;
  since.name = "Since";
  for (const Since& s : {Since(Since::Cursor{5}), Since(Since::Head{}), Since(Since::TailLines{9})})
    since.samples.push_back(s.to_json());
  // Does by hand what the lambda in kind_of does, and gives both forms like the other kinds; only
  // the samples are made differently, by the to_json that returns a string.
  since.read_write = [](zarv_proto::json::Value v) -> std::optional<std::pair<std::string, std::string>> {
    auto r = Since::from_json(std::move(v));
    if (!r) return std::nullopt;
    std::string c, i;
    zarv_proto::json::Writer wc(c), wi(i, true);
    r->to_json(wc);
    r->to_json(wi);
    return std::make_pair(c, i);
  };
  kinds.push_back(since);
  return kinds;
}

}  // namespace proto_test
