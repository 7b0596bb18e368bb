/*
 * Turns names into device paths and holders into text or JSON, without touching a process or a
 * device itself. unstick() first gets its filter from wanted_paths, then groups the matching
 * holders with by_process, and words each group with describe_process and each result with
 * outcome_line. The holder pointers are borrowed throughout, so the caller's holders must outlive
 * the groups.
 */
#include "zarv/ls/unstick_plan.h"

#include <algorithm>
#include <map>

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/json.h"
#include "serial/json.h"
#include "zarv/ls/labels.h"

namespace zarv::ls {

zarv_base::Result<std::optional<std::vector<std::string>>> wanted_paths(
    const std::vector<std::string>& names, const std::vector<SerialNode>& nodes,
    const std::vector<zarv_proto::PortInfo>& daemon_ports, const zarv_daemon::config::Config* config,
    std::string_view dev_root) {
  // nullopt means no filter. It differs from an empty list, which would match no holder and is
  // never returned: each name below adds a path or fails.
  if (names.empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    const std::string* daemon_node = nullptr;
    for (const auto& p : daemon_ports) {
      if (p.name != name) continue;
      if (p.node) daemon_node = &*p.node;
      // The first port of that name settles it, even when it has no node at the moment.
      break;
    }
    const zarv_daemon::config::Match* configured = nullptr;
    if (config && daemon_ports.empty())
      if (auto it = config->ports.find(name); it != config->ports.end()) configured = &it->second.match;
    bool found = false;
    for (const SerialNode& n : nodes) {
      if (n.matches(name) || (daemon_node && *daemon_node == n.callout) || (configured && configured->matches(n))) {
        found = true;
        // Two names for one device add its paths twice; the list only serves to test membership,
        // so that is harmless.
        paths.push_back(n.callout);
        // A holder may have opened either node of the device, so both count.
        if (n.dialin) paths.push_back(*n.dialin);
      }
    }
    if (found) continue;
    // Reached only when no node matched. The name must come back unchanged, so just a full path is
    // accepted here.
    if (zarv_serial::holders::unlisted_node(name, dev_root) == name) {
      paths.push_back(name);
      continue;
    }
    // One unknown name fails the whole call, so a typing error among several names stops nothing.
    return zarv_base::fail(zarv_base::ErrorKind::NotFound,
                           fmt::format("no serial device matches `{}` (see `zarv ls`)", name));
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
}

std::vector<std::vector<const Holder*>> by_process(const std::vector<const Holder*>& holders) {
  // The map orders by pid: holders with pids 30, 12, 30 give the groups {12} and {30, 30}.
  std::map<int32_t, std::vector<const Holder*>> groups;
  for (const Holder* h : holders) groups[h->pid].push_back(h);
  std::vector<std::vector<const Holder*>> out;
  for (auto& [pid, g] : groups) out.push_back(std::move(g));
  return out;
}

std::string describe_process(const std::vector<const Holder*>& group, uint64_t now) {
  // The group must not be empty. Name, parent and start time come from its first holder, since all
  // share one process.
  const Holder& h = *group.front();
  std::string paths;
  for (const Holder* x : group) {
    if (!paths.empty()) paths += ", ";
    paths += short_text(x->path);
  }
  std::string who;
  const std::string name = zarv_base::replace_controls(h.name);
  if (h.name == "screen") {
    // A parent pid of 1 means the session was handed to init, so no terminal's process is its
    // parent any more.
    who = h.ppid == 1 ? fmt::format("{}[{}], a detached screen session", name, h.pid)
                      : fmt::format("{}[{}], attached \u2014 possibly open in one of your terminals", name, h.pid);
  } else {
    who = holder_label(h);
  }
  std::string up = h.started ? ", up " + age_since(*h.started, now) : std::string();
  std::string out = fmt::format("{} \u2190 {}{}\n", paths, who, up);
  // Another program's command line: its control characters are not for this terminal.
  if (h.command) out += fmt::format("  $ {}\n", zarv_base::replace_controls(*h.command));
  return out;
}

std::string_view outcome_line(StopOutcome o) {
  switch (o) {
    case StopOutcome::Terminated: return "stopped.";
    case StopOutcome::Killed: return "didn't exit on SIGTERM; killed.";
    case StopOutcome::Stuck:
      return "STILL ALIVE after SIGKILL: it is wedged in the kernel (its close of the port is draining output "
             "forever). Unplug the adapter to free the port.";
    case StopOutcome::Gone: return "already gone.";
    case StopOutcome::NotPermitted: return "not permitted (another user's process) \u2014 try `sudo zarv unstick`.";
  }
  // For a value outside the enumerators; without it the function would end with no return value.
  return "already gone.";
}

bool is_yes(std::string_view answer) {
  std::string_view a = zarv_base::trim(answer);
  return a == "y" || a == "Y" || a == "yes";
}

std::string unstick_json(const std::vector<const Holder*>& holders,
                         const std::vector<std::pair<int32_t, StopOutcome>>& stopped,
                         const std::vector<const Holder*>& still_held) {
  std::string out;
  zarv_proto::json::Writer w(out, true);
  w.begin_object();
  w.key("holders");
  w.begin_array();
  for (const Holder* h : holders) zarv_serial::write_json(w, *h);
  w.end_array();
  w.key("stopped");
  w.begin_array();
  for (const auto& [pid, outcome] : stopped) {
    // Each entry is a two-element array, the pid and then the outcome, so the order of stopping is
    // kept.
    w.begin_array();
    w.i64(pid);
    zarv_serial::write_json(w, outcome);
    w.end_array();
  }
  w.end_array();
  w.key("still_held");
  w.begin_array();
  for (const Holder* h : still_held) zarv_serial::write_json(w, *h);
  w.end_array();
  w.end_object();
  out += '\n';
  return out;
}

}  // namespace zarv::ls
