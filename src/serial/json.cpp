#include "serial/json.h"

namespace zarv_serial {

using zarv_proto::json::Writer;

namespace {

void opt_string(Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

template <class N>
void opt_u64(Writer& w, const std::optional<N>& n) {
  if (n) {
    w.u64(static_cast<uint64_t>(*n));
  } else {
    w.null();
  }
}

}  // namespace

void write_node_fields(Writer& w, const discovery::SerialNode& node) {
  w.key("registry_id");
  w.u64(node.registry_id);
  w.key("name");
  w.string(node.name);
  w.key("callout");
  w.string(node.callout);
  w.key("dialin");
  opt_string(w, node.dialin);
  w.key("driver");
  if (node.driver) {
    w.begin_object();
    w.key("name");
    w.string(node.driver->name);
    w.key("bundle_id");
    opt_string(w, node.driver->bundle_id);
    w.end_object();
  } else {
    w.null();
  }
  w.key("transport");
  w.begin_object();
  w.key("kind");
  w.string(discovery::transport_kind(node.transport));
  if (const discovery::UsbIdentity* id = node.usb()) {
    w.key("vid");
    w.u64(id->vid);
    w.key("pid");
    w.u64(id->pid);
    w.key("serial");
    opt_string(w, id->serial);
    w.key("location");
    w.u64(id->location);
    w.key("interface");
    opt_u64(w, id->interface);
    w.key("product");
    opt_string(w, id->product);
    w.key("manufacturer");
    opt_string(w, id->manufacturer);
    w.key("session_id");
    opt_u64(w, id->session_id);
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
  w.key("pid");
  w.i64(h.pid);
  w.key("ppid");
  w.i64(h.ppid);
  w.key("uid");
  w.u64(h.uid);
  w.key("name");
  w.string(h.name);
  w.key("command");
  opt_string(w, h.command);
  w.key("path");
  w.string(h.path);
  w.key("fds");
  w.begin_array();
  for (int32_t fd : h.fds) w.i64(fd);
  w.end_array();
  w.key("started");
  opt_u64(w, h.started);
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
