#pragma once
// JSON forms of serial nodes and holders as the command line writes them: every key always
// present (absent values as null), in declared order.
#include <string>

#include "proto/json.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace zarv_serial {

// The node's keys, written into an object the caller has begun (listings flatten a node
// into each row): "registry_id", "name", "callout", "dialin", "driver", "transport".
void write_node_fields(zarv_proto::json::Writer& w, const discovery::SerialNode& node);
void write_json(zarv_proto::json::Writer& w, const discovery::SerialNode& node);
// "pid", "ppid", "uid", "name", "command", "path", "fds", "started".
void write_json(zarv_proto::json::Writer& w, const holders::Holder& holder);
// The outcome as a plain JSON string.
void write_json(zarv_proto::json::Writer& w, holders::StopOutcome outcome);

std::string to_json(const discovery::SerialNode& node);
std::string to_json(const holders::Holder& holder);

}  // namespace zarv_serial
