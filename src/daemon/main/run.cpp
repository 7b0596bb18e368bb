#include "daemon/main/run.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/http/server.h"
#include "daemon/main/accept.h"
#include "daemon/main/files.h"
#include "daemon/rfc2217/listener.h"
#include "daemon/session/session.h"
#include "store/files.h"

namespace zarv_daemon {

namespace asio = boost::asio;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

Running::~Running() {
  for (auto& t : accept_loops) t.detach();
}

namespace {

// Turns of the io thread that the sessions get, once the ports have stopped, to pass the
// results of their writes on before their connections end.
constexpr int SESSION_LAST_TURNS = 64;

}  // namespace

asio::awaitable<void> Running::shutdown() {
  // The ports stop before the connections end: a write in progress is ended, and its requester
  // told how much of it reached the board over a connection that is still there.
  if (daemon) co_await daemon->shutdown();
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < SESSION_LAST_TURNS; ++i) co_await asio::post(ex, asio::use_awaitable);
  for (auto& t : accept_loops) t.abort();
  for (auto& t : accept_loops) co_await t.join();
  accept_loops.clear();
  for (const auto& s : sockets) ::unlink(s.c_str());
  daemon.reset();
  lock.close();
}

namespace {

// A daemon serves many clients and ports at once: it takes every descriptor the hard limit
// allows rather than the shell's smaller default.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t old = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    spdlog::debug("raising the open file limit from {}: {}", old, zarv_base::Error::from_errno(errno).display());
}

// Temporaries of replaced files that a killed write left behind, in the directories the daemon
// and its commands write whole files to.
void remove_stale_temporaries(const zarv_proto::Paths& paths) {
  std::vector<std::filesystem::path> dirs{paths.home, paths.config.parent_path()};
  const auto skills = paths.home / "skills";
  std::error_code ec;
  dirs.push_back(skills);
  for (auto it = std::filesystem::directory_iterator(skills, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  size_t removed = 0;
  for (const auto& dir : dirs)
    removed += zarv_store::remove_stale_temporaries(dir, std::chrono::system_clock::now(), STALE_TEMPORARY_AGE);
  if (removed) spdlog::info("removed {} temporary files left by interrupted writes", removed);
}

// The lock, once no other daemon holds it. A holder that answers on the human socket is a live
// daemon ("the zarv daemon is already running"); one that serves nobody is shutting down (its
// sockets close first, its lock goes last) or starting: the start waits for it, so that a
// restart that stopped waiting for the old daemon still leaves one when it has ended.
asio::awaitable<Result<zarv_state::LockFile>> take_lock_when_free(const zarv_proto::Paths& paths) {
  bool told = false;
  for (;;) {
    auto lock = zarv_state::take_lock(paths.lock);
    if (lock || lock.error().kind() != zarv_base::ErrorKind::AddrInUse) co_return lock;
    if (zarv_state::answers(paths.human_socket)) co_return lock;
    if (!told) spdlog::info("another daemon holds {} and serves nobody: waiting for it to end", paths.lock.native());
    told = true;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Result<Running>> start(zarv_proto::Paths paths, std::shared_ptr<source::DeviceSource> source,
                                       asio::thread_pool& pool) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto* dir : {&paths.home, &paths.ports}) {
    if (auto st = zarv_state::private_dir(*dir); !st) co_return fail(std::move(st.error()));
  }
  if (auto st = zarv_state::private_dir(zarv_proto::join_path(paths.home, "run")); !st)
    co_return fail(std::move(st.error()));
  auto lock = co_await take_lock_when_free(paths);
  if (!lock) co_return fail(std::move(lock.error()));
  remove_stale_temporaries(paths);

  // A start that fails after binding takes its socket files away again: clients must see
  // "not running", not a socket nobody accepts on.
  std::vector<std::filesystem::path> bound;
  struct Unbind {
    std::vector<std::filesystem::path>* paths;
    ~Unbind() {
      if (paths)
        for (const auto& p : *paths) ::unlink(p.c_str());
    }
  } unbind{&bound};
  std::vector<asio::local::stream_protocol::acceptor> acceptors;
  for (const auto* path : {&paths.human_socket, &paths.agent_socket}) {
    auto fd = listen(*path);
    if (!fd) co_return fail(std::move(fd.error()));
    bound.push_back(*path);
    asio::local::stream_protocol::acceptor a(ex);
    boost::system::error_code ec;
    a.assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      co_return fail(zarv_base::Error(zarv_base::kind_from_errno(ec.value()), ec.message()));
    }
    acceptors.push_back(std::move(a));
  }

  Running r;
  r.sockets = {paths.human_socket, paths.agent_socket};
  auto d = daemon::Daemon::start(std::move(paths), std::move(source), ex, pool);
  if (!d) co_return fail(std::move(d.error()));
  r.daemon = *d;
  r.daemon->listener_kinds().http =
      http::listener([](const std::filesystem::path& socket) { return zarv_daemon::listen(socket); });
  r.daemon->listener_kinds().rfc2217 = rfc2217::listener();
  co_await r.daemon->start_listeners();
  // The devices present at start are known before the first client is served: an attach by
  // device name right after `daemon start` must find its device, not an empty first scan.
  co_await r.daemon->rescan();

  // The one place where the accept loops meet the sessions.
  auto sessions_of = [d = r.daemon](Role role) -> Serve {
    return [d, role](asio::local::stream_protocol::socket s) { return session::serve(std::move(s), d, role); };
  };
  r.accept_loops.push_back(zarv_rt::spawn(ex, accept_loop(std::move(acceptors[0]), sessions_of(Role::Human)), "human accept"));
  r.accept_loops.push_back(zarv_rt::spawn(ex, accept_loop(std::move(acceptors[1]), sessions_of(Role::Agent)), "agent accept"));
  spdlog::info("zarv daemon started pid={}", ::getpid());
  unbind.paths = nullptr;
  r.lock = std::move(*lock);
  co_return r;
}

asio::awaitable<Status> run(zarv_proto::Paths paths, asio::thread_pool& pool) {
  auto ex = co_await asio::this_coro::executor;
  raise_descriptor_limit();
  // The handlers go in before the socket appears: a client (or a test) that sees the socket
  // and sends SIGHUP or SIGTERM at once must find them, not the default action that kills
  // the process and leaves its socket files behind.
  boost::system::error_code ec;
  asio::signal_set signals(ex);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signals.add(sig, ec);
    if (ec) co_return fail(zarv_base::Error(zarv_base::kind_from_errno(ec.value()), ec.message()));
  }
  auto source = std::make_shared<source::SysfsSource>();
  auto started = co_await start(std::move(paths), source, pool);
  if (!started) co_return fail(std::move(started.error()));
  Running running = std::move(*started);

  for (;;) {
    int sig = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    if (sig == SIGHUP) {
      auto r = co_await running.daemon->reload();
      if (!r) spdlog::error("config reload failed: {}", r.error());
      continue;
    }
    spdlog::info("stopping");
    co_await running.shutdown();
    co_return Status{};
  }
}

}  // namespace zarv_daemon
