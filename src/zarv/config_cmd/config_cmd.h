#pragma once
// `zarv config add` and `zarv config show`: naming a plugged-in device as a port in the
// configuration file, and printing that file. Neither needs the daemon.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/match.h"
#include "proto/paths.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace zarv::config_cmd {

// Appends a port table for the device `from` names, after every check has passed, then tells
// a running daemon to reload. Exit status 0.
boost::asio::awaitable<zarv_base::Result<uint8_t>> add(zarv_proto::Paths paths, std::string name, std::string from,
                                                       std::optional<uint32_t> baud, bool autostart,
                                                       boost::asio::thread_pool& blocking);

// The configuration file's path as a comment line, then its text.
zarv_base::Result<uint8_t> show(const zarv_proto::Paths& paths);

// Appends `block` (the table of port `name` with `match`) to the file, never rewriting what is
// there, then reads the file back: the daemon replaces the whole file when it edits it, and a
// replacement made while the table was being appended loses the table, which is then an error.
// `appended` runs right after the append (tests use it to stand in for the daemon).
zarv_base::Status append_port(const std::filesystem::path& path, std::string_view block, std::string_view name,
                              const zarv_daemon::config::Match& match, const std::function<void()>& appended = {});

}  // namespace zarv::config_cmd
