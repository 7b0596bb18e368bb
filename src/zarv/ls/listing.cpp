/*
 * Joins three lists, the discovered nodes, their holders and the daemon's ports, into the text
 * table or the JSON document. Both forms share the same joins: holders meet nodes by path, and
 * ports meet nodes by callout path. What finds no partner is still reported, as an absent port or
 * an orphaned holder. The joins return pointers into their inputs, so these must outlive the
 * result.
 */
#include "zarv/ls/listing.h"

#include <variant>

#include "base/fmt.h"
#include "proto/json.h"
#include "serial/json.h"
#include "zarv/ls/labels.h"

namespace zarv::ls {

namespace {

// Any transport other than USB counts as a system port.
bool is_system_port(const SerialNode& n) { return !std::holds_alternative<zarv_serial::discovery::Usb>(n.transport); }

// Null means either that the daemon's ports are unknown or that none of them uses this node.
const zarv_proto::PortInfo* port_of(const Found& f, const SerialNode& n) {
  if (!f.ports) return nullptr;
  for (const auto& p : *f.ports)
    if (p.node && *p.node == n.callout) return &p;
  return nullptr;
}

std::vector<const zarv_proto::PortInfo*> absent_ports(const Found& f) {
  std::vector<const zarv_proto::PortInfo*> out;
  if (!f.ports) return out;
  for (const auto& p : *f.ports) {
    bool present = false;
    // A port without a node counts as absent. The search covers all found nodes, so a port on a
    // hidden system node is not called absent.
    if (p.node)
      for (const auto& n : f.nodes) present = present || n.callout == *p.node;
    if (!present) out.push_back(&p);
  }
  return out;
}

}  // namespace

Assignment assign_holders(const std::vector<SerialNode>& nodes, const std::vector<Holder>& holders,
                          std::optional<uint32_t> daemon_pid) {
  Assignment a;
  // One slot per node, even an empty one, so that callers can index with the node's own position.
  a.per_node.resize(nodes.size());
  for (const Holder& h : holders) {
    if (is_zarv_daemon(h, daemon_pid)) continue;
    bool matched = false;
    // The search goes on after a match, so a holder is listed under each node that has its path.
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (h.path == nodes[i].callout || (nodes[i].dialin && h.path == *nodes[i].dialin)) {
        a.per_node[i].push_back(&h);
        matched = true;
      }
    }
    if (!matched) a.orphaned.push_back(&h);
  }
  return a;
}

std::string listing_text(const Found& f, bool all, bool skipped) {
  Assignment a = assign_holders(f.nodes, f.holders, f.daemon_pid);
  std::vector<Row> rows{{"PORT", "NODE", "DEVICE", "IDENTITY", "DRIVER", "STATE", "HELD BY"}};
  size_t hidden = 0;
  bool held = false;
  const std::string dash(DASH);
  for (size_t i = 0; i < f.nodes.size(); ++i) {
    const SerialNode& n = f.nodes[i];
    // Skipping comes before `held` is updated, so holders of a hidden port do not bring up the
    // unstick hint.
    if (!all && is_system_port(n)) {
      ++hidden;
      continue;
    }
    const zarv_proto::PortInfo* p = port_of(f, n);
    held = held || !a.per_node[i].empty();
    rows.push_back({p ? p->name : dash, std::string(n.short_callout()), n.device_label(), n.identity_label(),
                    driver_cell(n), p ? state_label(*p) : dash, holders_label(a.per_node[i])});
  }
  for (const zarv_proto::PortInfo* p : absent_ports(f))
    rows.push_back({p->name, dash, dash, p->identity, dash, state_label(*p), dash});

  // A single row is the heading alone: no node was shown and no port is absent.
  std::string out = rows.size() == 1 ? "No USB serial devices.\n" : table(rows);
  for (const Holder* h : a.orphaned)
    out += fmt::format("! {} is gone but still held by {}\n", short_text(h->path), holder_label(*h));
  // Output still reaches viewers, but is lost to `zarv log`: said under the table, port by port.
  if (f.ports)
    for (const auto& p : *f.ports)
      if (p.recording_stopped)
        out += fmt::format("! {}: recording stopped: {}\n", p.name, *p.recording_stopped);
  if (hidden > 0) out += fmt::format("({} system port{} hidden \u2014 `zarv ls --all`)\n", hidden, hidden == 1 ? "" : "s");
  if (held || !a.orphaned.empty()) out += "Ports held by other programs can be freed with `zarv unstick`.\n";
  // Missing ports differ from an empty list: only when the daemon gave no answer is a reason
  // printed, and `skipped` chooses which.
  if (!f.ports) {
    out += skipped ? "(running as root \u2014 daemon port details are skipped)\n"
                : "(daemon not running \u2014 `zarv attach PORT` starts it)\n";
  }
  return out;
}

std::string listing_json(const Found& f, bool all) {
  Assignment a = assign_holders(f.nodes, f.holders, f.daemon_pid);
  std::string out;
  zarv_proto::json::Writer w(out, true);
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (size_t i = 0; i < f.nodes.size(); ++i) {
    const SerialNode& n = f.nodes[i];
    // Hidden nodes are left out without a count here, unlike in the text form. Their holders do
    // not turn up under "orphaned", since they were matched before the filter.
    if (!all && is_system_port(n)) continue;
    w.begin_object();
    zarv_serial::write_node_fields(w, n);
    w.key("port");
    // The "port" key is written either way, with null for a node that no daemon port uses.
    if (const zarv_proto::PortInfo* p = port_of(f, n)) {
      p->to_json(w);
    } else {
      w.null();
    }
    w.key("holders");
    w.begin_array();
    for (const Holder* h : a.per_node[i]) zarv_serial::write_json(w, *h);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("absent_ports");
  w.begin_array();
  for (const zarv_proto::PortInfo* p : absent_ports(f)) p->to_json(w);
  w.end_array();
  w.key("orphaned");
  w.begin_array();
  for (const Holder* h : a.orphaned) zarv_serial::write_json(w, *h);
  w.end_array();
  w.end_object();
  out += '\n';
  return out;
}

}  // namespace zarv::ls
