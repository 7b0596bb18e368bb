#pragma once
// The doctor's judgements, from what the run found: configured ports against the devices
// present, notes on adapters, holders, the agent sandbox settings, the recordings (any that
// stopped, and their size).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "proto/port.h"
#include "proto/remote.h"
#include "serial/discovery.h"
#include "serial/holders.h"
#include "zarv/ai_tools/status.h"
#include "zarv/doctor/report.h"

namespace zarv::doctor {

using zarv_serial::discovery::SerialNode;
using zarv_serial::discovery::UsbSnapshot;

// Why a configured USB device has no serial node, when its match names a USB identity or
// location: (text, fix).
std::optional<std::pair<std::string, std::string>> missing_usb(const std::string& name,
                                                                const zarv_daemon::config::Match& match,
                                                                const UsbSnapshot& snapshot);

// Whether some configured port finds no node (the USB snapshot is taken only then).
bool needs_snapshot(const zarv_daemon::config::Ports& ports, const std::vector<SerialNode>& nodes);

// Each configured port in name order: its recovery setting, then the node it finds, several
// nodes, or why it finds none (from the snapshot when one was taken).
void port_checks(Report& r, const zarv_daemon::config::Ports& ports, const std::vector<SerialNode>& nodes,
                 const std::optional<UsbSnapshot>& snapshot);

// Notes on the adapters present: out-of-tree drivers and chips with known quirks.
void adapter_notes(Report& r, const std::vector<SerialNode>& nodes);

// The processes other than the daemon that hold a serial device.
void holder_checks(Report& r, const std::vector<zarv_serial::holders::Holder>& holders,
                   std::optional<uint32_t> daemon_pid);

// Whether Tailscale logins count, from the running daemon's overview (none: no daemon runs):
// a warning with the daemon's reason when `remote` lists logins and they are off, else a note.
void tailscale_check(Report& r, const std::optional<zarv_proto::remote::RemoteState>& daemon,
                     const zarv_daemon::config::RemoteConfig& remote);

// RFC 2217 listeners bound beyond the loopback interface: nothing checks who connects there.
void rfc2217_checks(Report& r, const zarv_daemon::config::RemoteConfig& remote);

// Whether Claude Code reaches Zarv, from its status in the agent table.
void claude_code_check(Report& r, const zarv::ai_tools::Status& claude);

// Whether Claude Code's settings.json text turns the sandbox on, allows only the agent
// socket among Unix sockets, and denies reading the serial device nodes.
bool sandbox_settings_ok(std::string_view settings_text, const std::string& agent_socket);

// `zarv doctor --claude-sandbox`: three comment lines, then the settings as indented JSON.
std::string sandbox_snippet(const std::string& agent_socket);

// Total size of everything below a directory that is not a directory; links are not
// followed, and whatever cannot be read counts 0.
uint64_t walk_size(const std::filesystem::path& dir);

// An entry of the state directory that keeps the daemon or a port from writing: what it is
// and what to do.
struct OddEntry {
  std::string text;
  std::string fix;
};
// The port directories in `ports` that cannot be recorded into (anything but a directory of
// this user, or a link to one; a read-only one), and a daemon lock at `lock` the daemon may
// not take (a link, a FIFO, another user's file, …). Missing ones are fine.
std::vector<OddEntry> odd_storage(const std::filesystem::path& ports, const std::filesystem::path& lock);

// The recordings in `dir`: each of the daemon's ports whose recording has stopped, with why,
// and each odd entry; then their `size`, which is ✓ only while every port records and
// nothing is odd.
void storage_checks(Report& r, const std::vector<zarv_proto::PortInfo>& ports, uint64_t size,
                    const std::filesystem::path& dir, const std::vector<OddEntry>& odd = {});

}  // namespace zarv::doctor
