/*
 * Turns gathered facts (configured ports, serial nodes, a USB snapshot, port holders, daemon
 * state) into ok, note and warn lines of a Report, with a remedy beside each warning. Ports are
 * first matched against serial nodes; the USB snapshot is consulted only for a port without a
 * node, and needs_snapshot tells beforehand whether there is such a port. Storage works in two
 * steps: odd_storage and walk_size read the file system, and storage_checks reports what it is
 * given. The sandbox snippet and the check of sandbox settings have to agree on the same keys.
 */
#include "zarv/doctor/checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/json.h"
#include "store/files.h"

namespace zarv::doctor {

using zarv_daemon::config::Match;
using zarv_serial::discovery::UsbIdentity;

namespace {

// Told by the device tables' chip ids.
constexpr uint16_t FTDI = 0x0403;
constexpr uint16_t PROLIFIC = 0x067B;
constexpr uint16_t WCH = 0x1A86;
// A product id, unlike the three vendor ids above, so it means something only together with WCH.
constexpr uint16_t CH343 = 0x55D3;

// Compares just the USB fields that the match sets; an unset field accepts any device. The match's
// other settings are not looked at, so a device can agree here although no serial node matches.
bool agrees(const UsbIdentity& d, const Match& m) {
  if (m.vid && d.vid != *m.vid) return false;
  if (m.pid && d.pid != *m.pid) return false;
  // A device that reports no serial number fails a match that asks for one.
  if (m.serial && (!d.serial || *d.serial != *m.serial)) return false;
  if (m.location && d.location != *m.location) return false;
  return true;
}

// The pointers refer to elements of `nodes`, so they hold only while that vector lives and stays
// unchanged.
std::vector<const SerialNode*> matching(const Match& m, const std::vector<SerialNode>& nodes) {
  std::vector<const SerialNode*> out;
  for (const auto& n : nodes)
    if (m.matches(n)) out.push_back(&n);
  return out;
}

}  // namespace

// Explains, as a pair of problem and remedy, why a port has no serial node. Meant for a port for
// which `matching` found nothing, since the text says so without checking again.
std::optional<std::pair<std::string, std::string>> missing_usb(const std::string& name, const Match& m,
                                                                const UsbSnapshot& snap) {
  // With no USB field set, `agrees` would accept every device and the count below would say
  // nothing about this port.
  if (!m.serial && !m.vid && !m.pid && !m.location) return std::nullopt;
  size_t count = static_cast<size_t>(std::count_if(snap.devices.begin(), snap.devices.end(),
                                                   [&](const UsbIdentity& d) { return agrees(d, m); }));
  if (count > 0)
    return std::pair{fmt::format("{}: {} matching USB device(s) present, but no serial node matches ({})", name, count,
                                 m.text()),
                     std::string("check the serial driver and match.path/interface settings; the USB device itself "
                                 "is still enumerated")};
  std::string text = fmt::format("{}: no matching USB device is enumerated ({})", name, m.text());
  if (m.location) {
    // No device agreed with the match, so one at the configured location must differ in another
    // field. A device 0403:6001 there yields "that location has 0403:6001 instead", and the port
    // details below are left out.
    for (const UsbIdentity& d : snap.devices)
      if (d.location == *m.location)
        return std::pair{text + fmt::format("; that location has {:04X}:{:04X} instead", d.vid, d.pid),
                         std::string("check the configured USB identity and socket")};
    // The socket is empty: a port entry for the location still adds what is known about its hub.
    // Without one the text stays as it is.
    for (const auto& p : snap.ports) {
      if (p.location != *m.location) continue;
      text += "; the upstream USB port still exists";
      if (p.owner) text += fmt::format(" on hub {:04X}:{:04X} at 0x{:08x}", p.owner->vid, p.owner->pid, p.owner->location);
      if (p.eof2_violations && *p.eof2_violations != 0)
        text += fmt::format("; {} historical EOF2 violations (not proof of a current fault)", *p.eof2_violations);
      break;
    }
  }
  return std::pair{text, std::string("if still plugged in, inspect the kernel log (`journalctl -k`) for "
                                     "babble/reset/enumeration failures. Zarv already rescans every 2 s; reopening the "
                                     "serial port cannot restore a missing USB device. Check the cable/socket or replug "
                                     "the adapter.")};
}

// One port without a node is enough. Ports with one or several matches never use the snapshot in
// port_checks.
bool needs_snapshot(const zarv_daemon::config::Ports& ports, const std::vector<SerialNode>& nodes) {
  for (const auto& [name, port] : ports)
    if (matching(port.match, nodes).empty()) return true;
  return false;
}

void port_checks(Report& r, const zarv_daemon::config::Ports& ports, const std::vector<SerialNode>& nodes,
                 const std::optional<UsbSnapshot>& snapshot) {
  for (const auto& [name, port] : ports) {
    if (const auto& rec = port.usb_recovery)
      r.note(fmt::format("{}: USB recovery configured for hub pair 0x{:08x}/0x{:08x}, port {}; one attempt per outage, "
                         "no hub reset",
                         name, rec->usb2_hub, rec->usb3_hub, rec->port));
    // The number of matching nodes picks the outcome: one is ok, several are ambiguous, none leads
    // to the USB explanation or the general warning.
    auto found = matching(port.match, nodes);
    if (found.size() == 1) {
      r.ok(fmt::format("{}: {} ({})", name, found[0]->short_callout(), found[0]->device_label()));
    } else if (found.size() > 1) {
      r.warn(fmt::format("{}: {} devices match \u2014 ambiguous", name, found.size()),
             "make `match` more specific (serial number or location)");
    } else if (auto why = snapshot ? missing_usb(name, port.match, *snapshot) : std::nullopt) {
      // `why` is empty both without a snapshot and when missing_usb has no USB field to go by;
      // either way the general warning follows.
      r.warn(why->first, why->second);
    } else {
      r.warn(fmt::format("{}: no serial node matches ({})", name, port.match.text()),
             "check the connection and match settings; adapters without a serial number must use the configured USB "
             "socket. If it is plugged in, inspect the kernel log (`journalctl -k`).");
    }
  }
}

void adapter_notes(Report& r, const std::vector<SerialNode>& nodes) {
  // One adapter showing up twice (a vendor driver beside the system's) cannot happen here:
  // one driver binds each interface.
  for (const SerialNode& n : nodes) {
    // Nodes without a USB identity have no vendor id to judge by and are skipped.
    const UsbIdentity* id = n.usb();
    if (!id) continue;
    std::string s(n.short_callout());
    // Independent of the chip notes below, so one adapter can get two notes.
    if (n.driver && n.driver->is_third_party()) r.note(fmt::format("{}: vendor driver {}", s, n.driver->name));
    if (id->vid == FTDI) {
      r.note(fmt::format("{}: FTDI \u2014 about 16 ms receive latency (timestamps are that coarse)", s));
    } else if (id->vid == PROLIFIC) {
      r.note(fmt::format("{}: PL2303 \u2014 corrupted bytes have been reported with PL2303; if you see garbage at high "
                         "rates, an FTDI or CP2102N adapter avoids it (and has a serial number)",
                         s));
    } else if (id->vid == WCH && id->pid == CH343) {
      r.note(fmt::format("{}: CH343 has no driver of its own in the kernel; it runs on the generic CDC driver", s));
    }
  }
}

// Warns about each holder other than the daemon itself. Without a `daemon_pid` no holder is left
// out.
void holder_checks(Report& r, const std::vector<zarv_serial::holders::Holder>& holders,
                   std::optional<uint32_t> daemon_pid) {
  bool any = false;
  for (const auto& h : holders) {
    // The sign is tested before the cast: a pid of -1 would turn into 4294967295 and be compared
    // as if it were a real process id.
    if (daemon_pid && h.pid >= 0 && static_cast<uint32_t>(h.pid) == *daemon_pid) continue;
    any = true;
    // A process name may contain control characters, which would otherwise reach the terminal
    // unchanged.
    r.warn(fmt::format("{} is held by {}[{}]", h.path, zarv_base::replace_controls(h.name), h.pid), "zarv unstick");
  }
  if (!any) r.ok("no other program holds a serial port");
}

// With no daemon state the answer is unknown, which is a note and not a warning. Otherwise logins
// are reported as on, or as off with the daemon's reason.
void tailscale_check(Report& r, const std::optional<zarv_proto::remote::RemoteState>& daemon,
                     const zarv_daemon::config::RemoteConfig& remote) {
  if (!daemon) {
    r.note("Tailscale logins: unknown while the daemon isn't running");
    return;
  }
  if (daemon->tailscale_logins) {
    const auto& ts = daemon->tailscale;
    r.ok(ts && ts->name ? fmt::format("Tailscale logins on at https://{}", *ts->name) : "Tailscale logins on");
    return;
  }
  // Each reason ends with ": " and what to do about it.
  const std::string reason = daemon->tailscale_logins_off.value_or("the daemon does not say why: zarv daemon restart");
  std::string why = reason;
  std::string fix;
  // Splits at the last ": ", so earlier colons stay in the reason. "the daemon does not say why:
  // zarv daemon restart" gives the reason "the daemon does not say why" and the fix "zarv daemon
  // restart". Without a separator `fix` stays empty and the warning points to the log.
  if (size_t at = why.rfind(": "); at != std::string::npos) {
    fix = why.substr(at + 2);
    why.resize(at);
  }
  // With nobody listed, logins being off is merely noted, with the unsplit reason. Once an owner
  // or viewer is configured, it is a warning.
  if (remote.owners.empty() && remote.viewers.empty()) {
    r.note(fmt::format("Tailscale logins off (none listed in [remote] owners or viewers): {}", reason));
  } else {
    r.warn(fmt::format("Tailscale logins off: {}", why), fix.empty() ? "see the daemon's log" : fix);
  }
}

// Gives one warning per configured port, unless the bind address is loopback. An address that does
// not parse sets `ec` and is warned about like any other.
void rfc2217_checks(Report& r, const zarv_daemon::config::RemoteConfig& remote) {
  std::string bind = remote.rfc2217_bind_address();
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(bind, ec);
  // A loopback listener serves this user's own processes only.
  if (!ec && ip.is_loopback()) return;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::" with port 4000
  // is shown as [::]:4000.
  std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  for (const auto& [name, port] : remote.rfc2217) {
    r.warn(fmt::format("RFC 2217 for {} listens on {}:{} with no credential check: anyone who reaches that address "
                       "can use the port",
                       name, host, port),
           "set [remote] rfc2217_bind = \"127.0.0.1\" and reach it over SSH");
  }
}

// The order of the branches matters: the first takes "connected" without a note, so the second can
// dereference the note. `installed` is asked only after both states are ruled out.
void claude_code_check(Report& r, const zarv::ai_tools::Status& claude) {
  if (claude.state == "connected" && !claude.note) {
    r.ok(claude.skill ? "Claude Code is connected (MCP server + zarv-console skill)" : "Claude Code has the zarv MCP server");
  } else if (claude.state == "connected") {
    r.warn(fmt::format("Claude Code: {}", *claude.note), "run /plugin in Claude Code to enable zarv");
  } else if (claude.state == "outdated") {
    r.warn(fmt::format("Claude Code's zarv setup is outdated ({})", claude.note.value_or("needs update")),
           "zarv agents connect claude-code");
  } else if (claude.installed) {
    // The words of `zarv agents`, so the two never disagree.
    r.note("Claude Code: not connected \u2014 zarv agents connect claude-code");
  } else {
    r.note("Claude Code: not installed");
  }
}

// True only if the sandbox is enabled, the agent socket is listed by its exact path, and a
// denyRead entry starts with a serial device prefix. Any missing key or wrong type gives false.
bool sandbox_settings_ok(std::string_view text, const std::string& agent_socket) {
  auto parsed = zarv_proto::json::parse_value(text);
  // Text that does not parse becomes a default Value, so the lookups below need no separate error
  // path.
  zarv_proto::json::Value doc = parsed ? std::move(*parsed) : zarv_proto::json::Value();
  const auto* sandbox = doc.get("sandbox");
  if (!sandbox) return false;
  const auto* enabled = sandbox->get("enabled");
  if (!enabled || !enabled->as_bool() || !*enabled->as_bool()) return false;
  // Tells whether an array holds a string that satisfies `pred`. A null pointer or a non-array
  // counts as no, and entries that are not strings are passed over.
  auto holds = [](const zarv_proto::json::Value* v, auto pred) {
    const auto* a = v ? v->as_array() : nullptr;
    if (!a) return false;
    for (const auto& x : *a)
      if (const std::string* s = x.as_string(); s && pred(*s)) return true;
    return false;
  };
  const auto* network = sandbox->get("network");
  // Converted just as sandbox_snippet does it, so that a path with invalid UTF-8 still equals the
  // entry the snippet wrote.
  const std::string socket = zarv_base::lossy_utf8(agent_socket);
  if (!holds(network ? network->get("allowUnixSockets") : nullptr, [&](const std::string& s) { return s == socket; }))
    return false;
  const auto* fs = sandbox->get("filesystem");
  return holds(fs ? fs->get("denyRead") : nullptr,
               [](const std::string& s) { return s.starts_with("/dev/ttyUSB") || s.starts_with("/dev/ttyACM"); });
}

// Builds the `//` lines followed by an indented JSON object, to be merged by hand. The enabled,
// allowUnixSockets and denyRead entries must keep satisfying sandbox_settings_ok; the other two
// settings are not checked there.
std::string sandbox_snippet(const std::string& agent_socket) {
  std::string out =
      "// Merge into ~/.claude/settings.json (or managed settings, so repositories can't loosen it).\n"
      "// Sandboxed Bash can then reach zarv only through the agent socket: no human socket,\n"
      "// no raw /dev/ttyUSB* or /dev/ttyACM* \u2014 the agent API's limits become a hard boundary.\n";
  zarv_proto::json::Writer w(out, true);
  w.begin_object();
  w.key("sandbox");
  w.begin_object();
  w.key("enabled");
  w.boolean(true);
  w.key("failIfUnavailable");
  w.boolean(true);
  w.key("allowUnsandboxedCommands");
  w.boolean(false);
  w.key("network");
  w.begin_object();
  w.key("allowUnixSockets");
  w.begin_array();
  w.string(zarv_base::lossy_utf8(agent_socket));
  w.end_array();
  w.end_object();
  w.key("filesystem");
  w.begin_object();
  w.key("denyRead");
  w.begin_array();
  w.string("/dev/ttyUSB*");
  w.string("/dev/ttyACM*");
  w.end_array();
  w.end_object();
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

// Finds port directories and a lock file that would keep the daemon from recording or starting. A
// `ports` directory that cannot be opened yields no port entries, yet the lock is still examined.
std::vector<OddEntry> odd_storage(const std::filesystem::path& ports, const std::filesystem::path& lock) {
  std::vector<OddEntry> out;
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (std::filesystem::directory_iterator it(ports, ec), end; !ec && it != end; it.increment(ec))
    dirs.push_back(it->path());
  // Directory iteration has no defined order; sorting keeps the report the same from run to run.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    std::string name = zarv_base::lossy_utf8(dir.filename().native());
    std::string shown = zarv_base::lossy_utf8(dir.native());
    auto st = zarv_store::port_dir(dir, zarv_base::ErrorKind::InvalidData);
    if (!st) {
      // An entry can vanish between the listing and this check, so NotFound is no finding.
      if (st.error().kind() == zarv_base::ErrorKind::NotFound) continue;
      struct stat lst{};
      // lstat looks at the link itself where stat would follow it. If it fails, the text falls
      // back to "not a directory".
      const bool link = ::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      out.push_back({fmt::format("port {}: {} is {}: the port cannot record there", name, shown,
                                 link ? "a link to something that is not a directory of yours" : "not a directory"),
                     fmt::format("move {} away (or link it to a directory of yours); the daemon records anew", shown)});
      continue;
    }
    // Root is exempt because permission bits do not stop it from writing. For others, a mode such
    // as 0555 lacks the owner's write bit and is reported, while 0700 passes.
    if (::geteuid() != 0 && (st->st_mode & S_IWUSR) == 0)
      out.push_back({fmt::format("port {}: {} is read-only: the port cannot record there", name, shown),
                     fmt::format("chmod u+w {}", shown)});
  }
  if (auto why = zarv_store::write_refusal(lock))
    out.push_back({fmt::format("daemon lock {} {}: no daemon can start", zarv_base::lossy_utf8(lock.native()), *why),
                   "remove it (with no daemon running) and start the daemon again"});
  return out;
}

// Lists the odd entries and the ports whose recording stopped, then the total size. That last line
// is ok only if nothing was wrong before it, otherwise a note.
void storage_checks(Report& r, const std::vector<zarv_proto::PortInfo>& ports, uint64_t size,
                    const std::filesystem::path& dir, const std::vector<OddEntry>& odd) {
  bool stopped = !odd.empty();
  for (const auto& o : odd) r.warn(o.text, o.fix);
  for (const auto& p : ports) {
    if (!p.recording_stopped) continue;
    stopped = true;
    r.warn(fmt::format("{}: recording stopped: {}", p.name, *p.recording_stopped),
           fmt::format("free space on the disk of {} (or mend what the reason names); recording resumes by itself, "
                       "what the port printed meanwhile is lost",
                       dir.string()));
  }
  // Bytes are divided by 1024 * 1024, so 1572864 is shown as 1.5 MiB.
  std::string text = fmt::format("recordings: {:.1f} MiB in {}", static_cast<double>(size) / 1048576.0, dir.string());
  if (stopped) {
    r.note(std::move(text));
  } else {
    r.ok(std::move(text));
  }
}

// Adds up file lengths below `dir`, not the disk blocks in use. A directory that cannot be opened
// counts as 0, also when it is met during the recursion, so the total may be too low but the walk
// does not fail.
uint64_t walk_size(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t total = 0;
  // A failed increment ends the loop, and the total gathered so far is returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st{};
    // lstat does not follow links: a link adds its own length, and one that points back up the
    // tree cannot cause endless recursion. An entry that has disappeared meanwhile is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += walk_size(it->path());
    } else {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace zarv::doctor
