/*
 * Carries out the remote-access changes a person asks for: each handler refuses bad input with an
 * error reply, changes its files, then rebuilds the overview through get or state, so the answer
 * shows what was really stored. The dependencies are moved only into that last call, because the
 * steps before it still read them. Switching and revoking also act on running bridges, and they do
 * so after the files have changed. Adding a machine is the one change that first waits on another
 * host, through probe_bench.
 */
#include "daemon/remote_access/requests.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "access/grants.h"
#include "access/remotes.h"
#include "access/switch.h"
#include "access/tokens.h"
#include "base/fmt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/edit/edit.h"
#include "daemon/remote_access/keys.h"
#include "daemon/remote_access/overview.h"
#include "daemon/remote_access/settings.h"
#include "rt/process.h"
#include "store/files.h"

namespace zarv_daemon::remote {

namespace asio = boost::asio;
using zarv_proto::Reply;

namespace {

using zarv_proto::error;

}  // namespace

// A wrapped sum would be a time long past: with now at 1000 and the largest 64-bit count of
// seconds, the addition would come out as 999. The overflow check gives none instead.
std::optional<uint64_t> expiry_after(uint64_t now, uint64_t seconds) {
  uint64_t at = 0;
  if (__builtin_add_overflow(now, seconds, &at)) return std::nullopt;
  return at;
}

// ssh takes an argument that starts with a dash as an option, so `-v` is refused while `user@host`
// passes. add_mac trims first, so only white space inside the text is refused there.
bool bench_destination_ok(std::string_view destination) {
  if (destination.empty() || destination.front() == '-') return false;
  for (char32_t c : zarv_base::to_scalars(destination)) {
    if (zarv_base::is_white_space(c) || zarv_base::is_control(c)) return false;
  }
  return true;
}

// The fields are moved into the callback, which the edit runs on the configuration text. A reply
// other than Ok goes back unchanged, without an overview.
asio::awaitable<Reply> set_fields(setup::Host& host, RemoteDeps deps, zarv_proto::remote::RemoteFields fields) {
  auto change = [fields = std::move(fields)](std::string_view text) { return set_remote_text(text, fields); };
  Reply done = co_await setup::edit(host, std::move(change));
  if (!std::holds_alternative<Reply::Ok>(done.value)) co_return done;
  co_return co_await get(std::move(deps));
}

asio::awaitable<Reply> switch_remote(RemoteDeps deps, bool on) {
  const auto& paths = deps.paths;
  const auto marker = marker_path(paths);
  if (on) {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    // A marker that is already gone counts as success, so switching on twice still reaches the
    // listeners below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      co_return error(fmt::format("{}: {}", marker.string(), zarv_base::Error::from_errno(ec.value()).display()));
    }
  } else {
    std::error_code ec;
    std::filesystem::create_directories(paths.home, ec);
    if (ec) co_return error(fmt::format("{}: {}", marker.string(), zarv_base::Error::from_errno(ec.value()).display()));
    if (auto w = zarv_store::atomic_write(marker, DAEMON_MARKER_TEXT); !w) {
      co_return error(fmt::format("{}: {}", marker.string(), w.error().display()));
    }
    // Sessions are ended only once the marker is on disk; when writing it fails, they keep
    // running. Passing no name does not limit this to one grant, unlike revoke.
    if (installed(paths)) {
      size_t ended = end_bridges(std::nullopt);
      spdlog::info("remote access off: {} SSH session(s) dropped", ended);
    }
  }
  // Runs after the marker has changed, because the listeners follow the switch, and before the
  // overview, which reports the listener table.
  co_await deps.start_listeners();
  co_return co_await get(std::move(deps));
}

asio::awaitable<Reply> create_token(RemoteDeps deps, std::string name, std::string role,
                                    std::optional<std::vector<std::string>> ports, std::optional<uint64_t> expires_s) {
  std::optional<uint64_t> expires;
  // No duration means no expiry. A duration of 0 makes the expiry equal to now, so the token is
  // listed as expired at once.
  if (expires_s) {
    expires = expiry_after(now(), *expires_s);
    if (!expires) co_return error("token expiry is too far in the future");
  }
  std::string trimmed(zarv_base::trim(name));
  auto secret = new_token(deps.paths, trimmed, role, std::move(ports), expires);
  if (!secret) co_return error(std::move(secret.error()));
  // Built after the token is stored, so the list already holds it. state is used instead of get
  // because this reply carries the secret too.
  auto overview = co_await state(std::move(deps));
  co_return Reply::TokenCreated{std::move(trimmed), std::move(*secret), std::move(overview)};
}

asio::awaitable<Reply> grant(RemoteDeps deps, std::string name, std::string role,
                             std::optional<std::vector<std::string>> ports, std::string key) {
  auto home = deps.home;
  if (!home) co_return error("this daemon doesn't manage SSH keys (it runs under ZARV_HOME)");
  std::error_code ec;
  // The key line needs the real path of the program, not the /proc link, which means something
  // else in every process. If the file was deleted while running, this fails and no line is
  // written.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) co_return error(fmt::format("where Zarv is: {}", zarv_base::Error::from_errno(ec.value()).display()));
  std::string exe_text = exe.string();
  auto line = grant_line(exe_text, zarv_base::trim(name), role, ports, key);
  if (!line) co_return error(std::move(line.error()));
  if (auto added = add_grant(*home, *line); !added) {
    co_return error(fmt::format("{}: {}", authorized_keys_file(*home).string(), added.error().display()));
  }
  co_return co_await get(std::move(deps));
}

// Tokens go first, so when removing the key lines fails they are already revoked, and the error
// reply is worded for that case by revoke_failed. Without a home only tokens are looked at.
asio::awaitable<Reply> revoke(RemoteDeps deps, std::string name) {
  const auto& paths = deps.paths;
  auto token = revoke_token(paths, name);
  if (!token) co_return error(token.error().display());
  size_t lines = 0;
  if (auto home = deps.home) {
    auto removed = remove_grants_under(*home, name);
    if (!removed) co_return error(revoke_failed(name, authorized_keys_file(*home), removed.error()));
    lines = *removed;
    // Comes after the key lines are removed, so that a dropped client cannot log in again with the
    // same key.
    if (installed(paths)) end_bridges(name);
  }
  if (!*token && lines == 0) co_return error(fmt::format("nothing named `{}`", name));
  co_return co_await get(std::move(deps));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> probe_bench(std::string program,
                                                                                    std::string destination,
                                                                                    std::chrono::milliseconds limit) {
  zarv_rt::SpawnOptions o;
  // No local shell is involved, and `--` ends ssh's options before the destination. BatchMode
  // makes ssh fail instead of asking for a password nobody could type.
  o.argv = {std::move(program), "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", destination, probe_command()};
  o.in = zarv_rt::Stdio::Null;
  // Its own process group, so that the deadline also ends whatever ssh started.
  o.new_session = true;
  zarv_rt::RunOptions r;
  // ConnectTimeout covers only connecting; this limit covers the whole run, including a remote
  // command that hangs.
  r.timeout = limit;
  r.max_output = 1 << 20;
  r.drain_after_exit = std::chrono::milliseconds(200);
  auto out = co_await zarv_rt::run_process(std::move(o), std::move(r));
  if (!out) co_return std::unexpected(fmt::format("running ssh: {}", out.error().display()));
  if (out->status.timed_out) co_return std::unexpected(fmt::format("ssh {} didn't answer in 20 s", destination));
  auto path = probe_path(out->out);
  // A path in the output wins over a bad exit status. Exit 0 without a path returns none, meaning
  // reachable but without the program; a bad exit without a path is an error carrying ssh's own
  // words.
  if (!out->status.success() && !path) {
    std::string said(zarv_base::trim(zarv_base::lossy_utf8(out->err)));
    co_return std::unexpected(fmt::format("ssh {} failed: {}", destination, said.empty() ? "no answer" : said));
  }
  co_return path;
}

asio::awaitable<Reply> add_mac(RemoteDeps deps, std::string name, std::string ssh) {
  std::string trimmed_name(zarv_base::trim(name));
  std::string destination(zarv_base::trim(ssh));
  if (!config::valid_name(trimmed_name)) {
    co_return error(fmt::format("name `{}`: use letters, digits, `-`, `_`, `.`", trimmed_name));
  }
  if (!bench_destination_ok(destination)) co_return error("give an SSH host: an alias from ~/.ssh/config or user@host");
  auto path = co_await probe_bench("ssh", destination);
  if (!path) co_return error(std::move(path.error()));
  // Loaded after the probe, which may take seconds, so that changes made meanwhile are not
  // overwritten by an old copy. An existing entry of the same name is replaced.
  auto table = load_remotes(deps.paths);
  if (!table) co_return error(table.error().display());
  (*table)[trimmed_name] = Remote{destination, std::move(*path)};
  if (auto s = save_remotes(deps.paths, *table); !s) co_return error(s.error().display());
  co_return co_await get(std::move(deps));
}

asio::awaitable<Reply> remove_mac(RemoteDeps deps, std::string name) {
  auto table = load_remotes(deps.paths);
  if (!table) co_return error(table.error().display());
  // The name must match exactly, as it is not trimmed here. An unknown name returns before the
  // file is rewritten.
  if (table->erase(name) == 0) co_return error(fmt::format("no bench host named {}", name));
  if (auto s = save_remotes(deps.paths, *table); !s) co_return error(s.error().display());
  co_return co_await get(std::move(deps));
}

}  // namespace zarv_daemon::remote
