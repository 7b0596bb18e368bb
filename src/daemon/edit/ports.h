#pragma once
// The port requests: the configuration listing, adding or editing a port (with renames
// carried into agents' port lists and the RFC 2217 table) and removing one.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "config/match.h"
#include "daemon/edit/host.h"
#include "proto/reply.h"
#include "proto/setup.h"
#include "serial/discovery.h"

namespace zarv_daemon::setup {

// The `config` reply for a configuration: its path, its default baud and every port in
// byte order of the names, fields exactly as written (absent stays absent).
zarv_proto::Reply::Config config_reply(const config::Config& config, std::string path);
zarv_proto::setup::PortEntry port_entry(const std::string& name, const config::PortConfig& port);
// What a match identifies the device by: "serial", "socket" (a USB location) or "path".
std::string_view bound_by(const config::Match& match);

// The `config` reply for the configuration the daemon runs with (not the file's text).
zarv_proto::Reply get_config(const Host& host);

// The device name a person typed, without "/dev/" and a "cu." or "tty." prefix.
std::string_view normalise_device(std::string_view text);
// The match that binds a port to the plugged-in device `bind` names; refused when the device
// is not plugged in or another port (neither `name` nor `previous`) already matches it.
std::expected<config::Match, std::string> resolve_bind(const std::vector<zarv_serial::discovery::SerialNode>& nodes,
                                                       const config::Config& config, std::string_view bind,
                                                       std::string_view name,
                                                       const std::optional<std::string>& previous);

// The configuration text with one port written from `fields` (created, edited or renamed).
std::expected<std::string, std::string> set_port_text(std::string_view text, std::string_view name,
                                                      const std::optional<std::string>& previous,
                                                      const std::optional<config::Match>& bind,
                                                      const zarv_proto::setup::PortFields& fields);
// The configuration text without one port and its RFC 2217 entry.
std::expected<std::string, std::string> remove_port_text(std::string_view text, std::string_view name);

// The requests: `ok` or `error`.
boost::asio::awaitable<zarv_proto::Reply> set_port(Host& host, std::string name, std::optional<std::string> previous,
                                                   std::optional<std::string> bind,
                                                   zarv_proto::setup::PortFields fields);
boost::asio::awaitable<zarv_proto::Reply> remove_port(Host& host, std::string name);

}  // namespace zarv_daemon::setup
