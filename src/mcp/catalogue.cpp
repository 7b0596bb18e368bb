/*
 * Describes the server to an MCP client: its tools with their input schemas, and its own name,
 * capabilities and instructions. One table feeds both the lookup of a called tool and the
 * published list, and each schema is derived from the field descriptions of the tool's parameter
 * record, so the two can't drift apart. Table, schemas and list are built on first use and kept;
 * the server information is built anew for each call.
 */
#include "mcp/catalogue.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zarv_mcp {

namespace json = zarv_proto::json;

// Sent to the agent as prose. It names tools, result statuses and limits that are defined
// elsewhere, and nothing ties them together: renaming `txn_status` in the table, for example,
// means changing this text too.
const std::string_view INSTRUCTIONS =
    "Zarv gives you the serial consoles of embedded devices (routers, boards) that a human is using at the same "
    "time — and the human stays in charge. Start with `ports`, read a port's `skill` (what Zarv knows about that "
    "device), then `tail` it to see where it is (its `context` says linux, uboot, login…). Positions are cursors "
    "(`c:N`): carry the `next` cursor forward into `read` or `wait`. `exec` runs one command and returns its "
    "output; read-only commands usually run at once, others wait for the human's approval (a `pending` result "
    "means poll `txn_status`), destructive ones are denied — respect a denial and tell the human what you wanted "
    "to do instead of working around it. Writes wait while the human is typing; `busy` means try again shortly. "
    "At a login prompt use `request_secret`; never ask for passwords in chat. For long interactive sessions ask "
    "for the console with `request_floor` and `release_floor` when done. `wait` blocks until a regex matches a new "
    "line or the current prompt (up to 90 s) and survives reboots; `timeline` merges several consoles by time. "
    "When you learn something durable about a device, suggest it with `propose_skill`. Output is ANSI-free and "
    "trimmed with notes saying which cursors hold the rest.";

namespace {

// Built inside a function so that the parameter records are asked for at first use, not during
// static initialisation, whose order across sources isn't fixed. Callers get pointers and spans
// into this vector, so it must never change after it is built.
const std::vector<ToolDef>& table() {
  // The descriptions are what a model reads to choose a tool, and they repeat limits kept in code:
  // the 60 s in `exec` is the daemon's ANSWER_WAIT, so the two must change together. A tool that
  // takes no parameters has a null record, as `ports` does.
  static const std::vector<ToolDef> defs = {
      {ToolId::Ports, "ports",
       "List serial console ports: name, state (open/absent/busy…), device, console context (linux/uboot/login…), "
       "who may write (shared/observe/delegated), and the current head cursor. Start here.",
       nullptr, false},
      {ToolId::Tail, "tail",
       "The last N lines of a port's console (ANSI-free). The reply's `next` cursor is where new output will "
       "start: pass it to `read` or `wait`.",
       &record_info<TailParams>(), false},
      {ToolId::Read, "read",
       "Read a port's console output forward from a position (cursor, time, `start`). Returns up to max_bytes and "
       "the `next` cursor to continue from.",
       &record_info<ReadParams>(), false},
      {ToolId::Search, "search",
       "Search a port's recorded output with a regular expression; returns the newest matches with cursors, "
       "receive times, and optional context lines.",
       &record_info<SearchParams>(), false},
      {ToolId::Wait, "wait",
       "Wait until a line — or the current unfinished line, such as a prompt — matches a regular expression (e.g. "
       "`login: $`, `# $`, `Hit any key`). Returns the output up to the match, or what arrived before the timeout "
       "(max 90 s). Keeps waiting across device resets and USB reconnects.",
       &record_info<WaitParams>(), true},
      {ToolId::Timeline, "timeline",
       "Several consoles merged into one timeline ordered by receive time (e.g. a controller and its agents "
       "booting). Optional regex filter.",
       &record_info<TimelineParams>(), false},
      {ToolId::Exec, "exec",
       "Run ONE command line on a console and get exactly its output (echo and the returning prompt removed). It "
       "goes through the human's policy: read-only commands usually run at once; others wait for the human to "
       "approve (up to 60 s, then status `pending` with a ticket — poll `txn_status`); destructive ones are "
       "denied. It starts only when the human isn't mid-typing and stops capturing if they type. At a login "
       "prompt it returns `needs_login` (use `request_secret`). It never sends Ctrl-C on timeout — use `send` with "
       "ctrl `c` if you mean to.",
       &record_info<ExecParams>(), true},
      {ToolId::Send, "send",
       "Type into a console without waiting for output: exactly one of `line` (text + Enter), `raw` (escaped "
       "bytes), or `ctrl` (a control key such as `c`). Same policy and approvals as `exec`; Ctrl-C is usually "
       "allowed. Follow with `wait` or `read` to see the effect.",
       &record_info<SendParams>(), true},
      {ToolId::Reset, "reset",
       "Reset the board with the port's configured reset sequence (DTR/RTS), or its bootloader sequence. Usually "
       "needs the human's approval. Afterwards, `wait` for the boot banner or prompt.",
       &record_info<ResetParams>(), true},
      {ToolId::RequestFloor, "request_floor",
       "Ask the human to hand you the console for a while (multi-step interactive work: a bootloader session, an "
       "installer, menuconfig). If they agree you skip the quiet gate and per-command approvals (deny rules still "
       "apply) until it expires, you go idle for 2 minutes, you `release_floor`, or they take it back.",
       &record_info<FloorParams>(), true},
      {ToolId::ReleaseFloor, "release_floor", "Give the console back to the human (end your delegation).",
       &record_info<PortParams>(), false},
      {ToolId::RequestSecret, "request_secret",
       "At a login or password prompt: ask the human to type the secret straight into the device. You never see "
       "it; you only learn whether it was typed. Then `wait` for the next prompt.",
       &record_info<SecretParams>(), true},
      {ToolId::Skill, "skill",
       "What Zarv knows about a port's device — its skill: the board, bootloader and kernel, how it boots, its "
       "prompts and login, flash partitions, console chatter, trouble seen, commands that ran or were refused, and "
       "the human's notes. Read it before working on a port you don't know.",
       &record_info<PortParams>(), false},
      {ToolId::ProposeSkill, "propose_skill",
       "Suggest notes for a port's skill: what you learned that the next agent should know (how to log in, flash "
       "and recover it, quirks, what to avoid). Send the whole Notes section; the human reviews it in Zarv before "
       "any agent sees it.",
       &record_info<ProposeParams>(), false},
      {ToolId::TxnStatus, "txn_status",
       "The outcome of a request that returned `pending` (waiting for the human): waits up to wait_s for it.",
       &record_info<StatusParams>(), true},
  };
  return defs;
}

// Maps one parameter to its JSON Schema. An optional U32 without a description becomes {"type":
// ["integer", "null"], "format": "uint32", "minimum": 0}; a required Text becomes just {"type":
// "string"}.
json::Value field_schema(const FieldInfo& f) {
  std::string_view type;
  // There is no default branch: a new FieldKind needs its case here, or its schema would carry an
  // empty type name.
  switch (f.kind) {
    case FieldKind::Text: type = "string"; break;
    case FieldKind::U32:
    case FieldKind::U64: type = "integer"; break;
    case FieldKind::Flag: type = "boolean"; break;
    case FieldKind::TextList: type = "array"; break;
  }
  json::Object s;
  if (!f.description.empty()) s.emplace_back("description", json::Value(f.description));
  // An optional field also admits null.
  if (f.required)
    s.emplace_back("type", json::Value(type));
  else
    s.emplace_back("type", json::Value(json::Array{json::Value(type), json::Value("null")}));
  // JSON Schema has one integer type for both widths, so `format` tells them apart and `minimum`
  // rules out negative numbers. No maximum is written, so the schema itself doesn't reject a value
  // too large for the field.
  if (f.kind == FieldKind::U32 || f.kind == FieldKind::U64) {
    s.emplace_back("format", json::Value(f.kind == FieldKind::U32 ? "uint32" : "uint64"));
    s.emplace_back("minimum", json::Value(0));
  }
  // Says what the elements are. It does no harm beside an admitted null, because `items` applies
  // only to arrays.
  if (f.kind == FieldKind::TextList) s.emplace_back("items", json::Value(json::Object{{"type", json::Value("string")}}));
  return json::Value(std::move(s));
}

// Builds the object schema of a whole parameter record, with properties in the order of the
// record's fields. A record with a required `port` and an optional `lines` lists both under
// `properties` but only `port` under `required`.
json::Value make_schema(const RecordInfo& r) {
  json::Object props;
  json::Array required;
  for (const FieldInfo& f : r.fields) {
    props.emplace_back(std::string(f.name), field_schema(f));
    if (f.required) required.emplace_back(f.name);
  }
  json::Object root;
  root.emplace_back("$schema", json::Value("https://json-schema.org/draft/2020-12/schema"));
  root.emplace_back("type", json::Value("object"));
  root.emplace_back("properties", json::Value(std::move(props)));
  // Left out when every field is optional, rather than written as an empty array.
  if (!required.empty()) root.emplace_back("required", json::Value(std::move(required)));
  return json::Value(std::move(root));
}

}  // namespace

// The span refers to the static table and stays valid for the life of the program.
std::span<const ToolDef> tools() { return table(); }

// Names are compared exactly, case included. An unknown name gives null, so the caller must test
// the result before using it.
const ToolDef* find_tool(std::string_view name) {
  for (const ToolDef& t : table())
    if (t.name == name) return &t;
  return nullptr;
}

// Schemas are cached by the record's address, which works because a record type has one fixed
// RecordInfo: `skill` and `release_floor` both use PortParams and share one entry. Adding an entry
// to a std::map doesn't move the others, so references handed out earlier stay valid.
const json::Value& input_schema(const RecordInfo* record) {
  // A tool without parameters still needs an object schema, so it gets one with no properties.
  static const json::Value empty(json::Object{{"type", json::Value("object")}, {"properties", json::Value(json::Object{})}});
  if (!record) return empty;
  // One cache per thread needs no lock, at the price of building a schema once in each thread. A
  // returned reference is good only while the thread that asked for it lives.
  thread_local std::map<const RecordInfo*, json::Value> made;
  auto it = made.find(record);
  if (it == made.end()) it = made.emplace(record, make_schema(*record)).first;
  return it->second;
}

// The complete answer to a tool listing, built once and shared by all threads. Each schema is
// copied into it, so it doesn't depend on the per-thread cache of the thread that happened to
// build it.
const json::Value& tool_list() {
  static const json::Value list = [] {
    std::vector<const ToolDef*> sorted;
    for (const ToolDef& t : table()) sorted.push_back(&t);
    // Sorts pointers, leaving the table in its own order. The published order is alphabetical and
    // so doesn't change when table entries are moved: `exec` comes first although `ports` leads
    // the table. Names are unique, so the unstable sort can't vary the result.
    std::sort(sorted.begin(), sorted.end(), [](const ToolDef* a, const ToolDef* b) { return a->name < b->name; });
    json::Array items;
    for (const ToolDef* t : sorted)
      items.emplace_back(json::Object{{"name", json::Value(t->name)},
                                      {"description", json::Value(t->description)},
                                      {"inputSchema", input_schema(t->record)}});
    return json::Value(json::Object{{"tools", json::Value(std::move(items))}});
  }();
  return list;
}

// The empty object under `tools` is meaningful: in MCP the key's presence announces that the
// server offers tools, and an empty value claims no optional extras such as notices of a changed
// list.
json::Value server_info() {
  return json::Value(json::Object{
      {"capabilities", json::Value(json::Object{{"tools", json::Value(json::Object{})}})},
      {"serverInfo", json::Value(json::Object{{"name", json::Value(SERVER_NAME)}, {"version", json::Value(SERVER_VERSION)}})},
      {"instructions", json::Value(INSTRUCTIONS)},
  });
}

}  // namespace zarv_mcp
