#pragma once
// The device listing: every serial device of the last enumeration with its labels, USB
// identity, the configured port bound to it and, on request, the processes holding it.
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "daemon/edit/host.h"
#include "proto/reply.h"
#include "proto/setup.h"
#include "serial/discovery.h"
#include "serial/holders.h"

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::setup {

// The holder scan of the listed device paths on a blocking pool, for `Host::holders`.
boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> scan_holders(boost::asio::thread_pool& pool,
                                                                               std::vector<std::string> paths);

// "{name} (pid {pid})", with ", detached" for a screen session whose parent is init.
std::string holder_text(const zarv_serial::holders::Holder& holder);

// Holder texts by device path, the process `self` left out.
std::map<std::string, std::vector<std::string>> holders_by_path(const std::vector<zarv_serial::holders::Holder>& found,
                                                                int32_t self);

// One device as the listing shows it.
zarv_proto::setup::DeviceInfo device_info(const zarv_serial::discovery::SerialNode& node,
                                          const config::Config& config, std::vector<std::string> holders);

// The `devices` reply; never fails.
boost::asio::awaitable<zarv_proto::Reply> devices(Host& host, bool holders);

}  // namespace zarv_daemon::setup
