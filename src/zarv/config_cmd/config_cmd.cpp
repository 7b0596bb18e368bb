/*
 * Adds a port table to the configuration file and prints that file. `add` finds the device among
 * those plugged in, checks the name and the device against the loaded configuration, and parses
 * the old text with the new table joined on before `append_port` writes a byte. Those checks work
 * on a snapshot, so the read-back in `append_port` decides whether the port really is in. The
 * reload request comes last, and having no daemon to send it to counts as success.
 */
#include "zarv/config_cmd/config_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/fmt.h"
#include "config/config.h"
#include "rt/blocking.h"
#include "serial/discovery.h"
#include "store/files.h"
#include "zarv/client/conn.h"

namespace zarv::config_cmd {

namespace fs = std::filesystem;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_daemon::config::Config;
using zarv_daemon::config::Match;

namespace {

// Line and newline go out in one write, and the flush shows the message before `add` waits on the
// daemon.
void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

zarv_base::Status append_port(const fs::path& path, std::string_view block, std::string_view name, const Match& match,
                              const std::function<void()>& appended) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(zarv_base::Error::from_error_code(ec).add_context(fmt::format("creating {}", path.parent_path().string())));
  }
  // O_APPEND puts each write at the end the file has at that moment, even if it grew since `add`
  // read it. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  // O_CREAT covers the first port ever added, with the umask narrowing 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return zarv_base::fail_errno_ctx(errno, fmt::format("opening {}", path.string()));
  std::string_view rest = block;
  // A write may take only part of the block: if 150 of 200 bytes go out, the next round offers the
  // last 50. An interrupted write took nothing and is repeated as it was.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before the close, which may overwrite errno. A write of zero bytes sets
      // no errno and so gets a kind of its own.
      auto e = n < 0 ? zarv_base::Error::from_errno(errno) : zarv_base::Error(ErrorKind::WriteZero);
      ::close(fd);
      return fail(std::move(e).add_context("writing the config"));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return zarv_base::fail_errno_ctx(errno, "writing the config");
  if (appended) appended();

  // Opened again by path, because a descriptor kept from the append would still show the old file
  // after a replacement.
  auto now = zarv_store::read_text(path, zarv_daemon::config::MAX_CONFIG_BYTES);
  std::optional<Config> kept;
  // A file that can't be read or parsed leaves `kept` empty and ends in the same error as a
  // missing port.
  if (now) {
    if (auto parsed = Config::parse(*now)) kept = std::move(*parsed);
  }
  bool there = false;
  // The name alone proves nothing: a table of the same name for another device must not pass for
  // this one. Baud rate and autostart are not compared.
  if (kept)
    if (auto it = kept->ports.find(name); it != kept->ports.end()) there = it->second.match == match;
  if (!there)
    return fail(ErrorKind::Other,
                fmt::format("`{}` didn't stay in {}: the file was rewritten while the port was being added "
                            "(the daemon edits it too); run the command again",
                            name, path.string()));
  return {};
}

boost::asio::awaitable<Result<uint8_t>> add(zarv_proto::Paths paths, std::string name, std::string from,
                                            std::optional<uint32_t> baud, bool autostart,
                                            boost::asio::thread_pool& blocking) {
  if (!zarv_daemon::config::valid_name(name))
    co_return fail(ErrorKind::InvalidInput, fmt::format("port name `{}`: use letters, digits, `-`, `_`, `.`", name));

  auto look = [] { return zarv_serial::discovery::enumerate(); };
  // Enumeration runs on the pool, so the thread that drives this coroutine isn't held up by it.
  auto nodes = co_await zarv_rt::run_blocking(blocking, look);
  if (!nodes) co_return fail(std::move(nodes.error()));
  // Points into `nodes`, which lives in the coroutine frame to the end, so the pointer outlasts
  // the loop. The first device that matches wins.
  const zarv_serial::discovery::SerialNode* node = nullptr;
  for (const auto& n : *nodes)
    if (n.matches(from)) {
      node = &n;
      break;
    }
  if (!node)
    co_return fail(ErrorKind::NotFound, fmt::format("no serial device `{}` is plugged in (see `zarv ls`)", from));

  const fs::path& path = paths.config;
  auto config = Config::load(path.string());
  if (!config) co_return fail(std::move(config.error()));
  if (config->ports.contains(name))
    co_return fail(ErrorKind::AlreadyExists, fmt::format("`{}` is already configured in {}", name, path.string()));
  // The name is free, but the device may already belong to a port under another name, and two
  // ports must not claim one device.
  for (const auto& [other, port] : config->ports)
    if (port.match.matches(*node))
      // The node's name is its path below the device directory.
      co_return fail(ErrorKind::AlreadyExists, fmt::format("{} is already configured as `{}`", node->name, other));

  Match match = Match::from_node(*node);
  uint32_t rate = baud.value_or(config->defaults.baud);
  std::string block = zarv_daemon::config::port_block(name, match, rate, autostart);

  std::string current;
  // Text that can't be read counts as empty, as when no file exists yet, and the block is then
  // parsed alone.
  if (auto text = zarv_store::read_text(path, zarv_daemon::config::MAX_CONFIG_BYTES)) current = std::move(*text);
  // Parsing old and new text together refuses a table that doesn't fit the file while the file is
  // still untouched.
  if (auto combined = Config::parse(current + block); !combined)
    co_return fail(ErrorKind::InvalidInput, std::move(combined.error()));

  if (auto st = append_port(path, block, name, match); !st) co_return fail(std::move(st.error()));

  say(fmt::format("{} → {} @ {}{}", name, match.text(), rate, autostart ? ", always recording" : ""));
  if (!match.serial && match.location)
    say("  this adapter has no serial number: it is identified by the USB socket it's plugged into");

  // The table is in the file from here on. A failed connection or request below returns an error
  // but doesn't take the table out again, and a refusal by the daemon is only printed, with exit
  // status 0.
  auto attempt = co_await client::try_connect(paths, "config");
  if (!attempt) co_return fail(std::move(attempt.error()));
  if (!*attempt) co_return uint8_t{0};
  auto reply = co_await (*attempt)->request(zarv_proto::Request::Reload{});
  if (!reply) co_return fail(std::move(reply.error()));
  if (std::holds_alternative<zarv_proto::Reply::Ok>(reply->value)) say("  the daemon picked it up");
  else if (auto* e = std::get_if<zarv_proto::Reply::Error>(&reply->value))
    say(fmt::format("  the daemon refused the new config: {}", e->message));
  co_return uint8_t{0};
}

// A file that doesn't exist yet is a normal state and prints a hint; other read errors fail the
// command. Output is collected first, so a failed read prints nothing, not even the path line.
Result<uint8_t> show(const zarv_proto::Paths& paths) {
  std::string out = fmt::format("# {}\n", paths.config.string());
  auto text = zarv_store::read_text(paths.config, zarv_daemon::config::MAX_CONFIG_BYTES);
  if (text) out += *text;
  else if (text.error().kind() == ErrorKind::NotFound) out += "# (no config yet — `zarv config add NAME --from NODE`)\n";
  else return fail(std::move(text.error()));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return uint8_t{0};
}

}  // namespace zarv::config_cmd
