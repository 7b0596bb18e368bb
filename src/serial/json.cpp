/*
 * Turns serial nodes, port holders and stop outcomes into JSON by streaming their fields into a
 * Writer. A node's fields are written apart from its braces, so a caller can merge them into an
 * object of its own; write_json adds the braces and to_json collects the result in a string. The
 * order of the calls is the order of the keys in the output.
 */
#include "serial/json.h"

namespace zarv_serial {

using zarv_proto::json::Writer;

void write_node_fields(Writer& w, const discovery::SerialNode& node) {
  w.member("registry_id", node.registry_id);
  w.member("name", node.name);
  w.member("callout", node.callout);
  w.member("dialin", node.dialin);
  w.key("driver");
  // The key is already written, so both branches must supply a value; a node without a driver gets
  // null.
  if (node.driver) {
    w.begin_object();
    w.member("name", node.driver->name);
    w.member("bundle_id", node.driver->bundle_id);
    w.end_object();
  } else {
    w.null();
  }
  w.key("transport");
  w.begin_object();
  w.member("kind", discovery::transport_kind(node.transport));
  // usb() returns null for Bluetooth and built-in nodes, whose transport object then holds "kind"
  // alone.
  if (const discovery::UsbIdentity* id = node.usb()) {
    w.member("vid", id->vid);
    w.member("pid", id->pid);
    w.member("serial", id->serial);
    w.member("location", id->location);
    w.member("interface", id->interface);
    w.member("product", id->product);
    w.member("manufacturer", id->manufacturer);
    w.member("session_id", id->session_id);
  }
  w.end_object();
}

void write_json(Writer& w, const discovery::SerialNode& node) {
  w.begin_object();
  write_node_fields(w, node);
  w.end_object();
}

void write_json(Writer& w, const holders::Holder& h) {
  w.begin_object();
  w.member("pid", h.pid);
  w.member("ppid", h.ppid);
  w.member("uid", h.uid);
  w.member("name", h.name);
  w.member("command", h.command);
  w.member("path", h.path);
  w.member("fds", h.fds);
  w.member("started", h.started);
  w.end_object();
}

void write_json(Writer& w, holders::StopOutcome outcome) { w.string(holders::outcome_text(outcome)); }

std::string to_json(const discovery::SerialNode& node) {
  std::string out;
  Writer w(out);
  write_json(w, node);
  return out;
}

std::string to_json(const holders::Holder& holder) {
  std::string out;
  Writer w(out);
  write_json(w, holder);
  return out;
}

}  // namespace zarv_serial
