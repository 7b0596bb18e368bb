#include "daemon/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "base/boost_error.h"
#include "base/digits.h"
#include "base/env.h"
#include "base/fmt.h"
#include "base/log.h"
#include "daemon/core/accept_errors.h"
#include "daemon/http/mcp_endpoint.h"
#include "daemon/http/pages.h"
#include "daemon/http/relay.h"
#include "daemon/remote_access/overview.h"
#include "rt/blocking.h"

namespace zarv_daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Local = asio::local::stream_protocol;
using Socket = asio::generic::stream_protocol::socket;
using zarv_base::ErrorKind;
using zarv_base::fail;

std::chrono::steady_clock::duration limit_from(const std::optional<std::string>& text,
                                               std::chrono::steady_clock::duration fallback) {
  if (!text || text->empty() || text->size() > 4) return fallback;
  auto seconds = zarv_base::parse_digits<unsigned>(*text, 1, 3600);
  if (!seconds) return fallback;
  return std::chrono::seconds(*seconds);
}

std::chrono::steady_clock::duration header_limit_from(const std::optional<std::string>& text) {
  return limit_from(text, DEFAULT_HEADER_LIMIT);
}

asio::awaitable<Turn> wait_turn(const AppState& st, const std::optional<Who>& who) {
  RequestPace& pace = who && who->role == Role::Owner ? *st.owner_pace : *st.pace;
  const auto now = st.clock->now();
  auto wait = pace.take_within(now, st.request_limit);
  if (!wait) co_return Turn::Busy;
  if (*wait <= RequestPace::Clock::duration::zero()) co_return Turn::Now;
  co_return co_await st.clock->wait_until(now + *wait) ? Turn::Later : Turn::Gone;
}

Gate gate_of(const std::shared_ptr<daemon::Daemon>& d, std::shared_ptr<TailscaleView> tailscale) {
  Gate g;
  g.paths = d->paths();
  g.tokens = std::make_shared<tokens::Cache>(g.paths);
  std::weak_ptr<daemon::Daemon> weak = d;
  g.remote = [weak] {
    if (auto d = weak.lock()) return d->config().remote;
    return config::RemoteConfig{};
  };
  g.tailscale = [tailscale] { return tailscale->get(); };
  g.tailscale_changes = [tailscale] { return tailscale->changes(); };
  return g;
}

Routed route(std::string_view method, std::string_view target) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return {Route::NotFound, {}};
  std::string_view path = u->encoded_path();
  Route r = Route::NotFound;
  std::string file;
  if (path == "/") {
    r = Route::Index;
  } else if (path.starts_with("/assets/")) {
    std::string_view seg = path.substr(8);
    if (seg.empty() || seg.find('/') != std::string_view::npos) return {Route::NotFound, {}};
    auto decoded = boost::urls::make_pct_string_view(seg);
    if (!decoded) return {Route::NotFound, {}};
    file = decoded->decode();
    r = Route::Asset;
  } else if (path == "/api/whoami") {
    r = Route::WhoAmI;
  } else if (path == "/api/ports") {
    r = Route::Ports;
  } else if (path == "/ws") {
    r = Route::Ws;
  } else if (path == "/mcp") {
    return {Route::Mcp, {}};
  }
  if (r != Route::NotFound && method != "GET") return {Route::MethodNotAllowed, {}};
  return {r, std::move(file)};
}

Response handle_page(const AppState& st, Route r, const std::string& file, const Request& req) {
  switch (r) {
    case Route::Index: return index(st.gate, req);
    case Route::Asset: return asset(file);
    case Route::WhoAmI: return whoami(st.gate, req.headers, st.daemon->frozen());
    case Route::Ports: return ports(st.gate, req.headers, [&] { return st.daemon->ports(); });
    case Route::MethodNotAllowed: return empty(405);
    default: return empty(404);
  }
}

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

// Connections waiting for a request (idle between kept-alive requests, or with a header still
// coming in), oldest first. At the connection cap the oldest of them is closed to make room:
// a crowd of half-sent requests then cannot keep good ones out.
struct Waiting {
  std::map<uint64_t, Stream*> streams;
  uint64_t next = 0;

  bool reap_oldest() {
    if (streams.empty()) return false;
    auto it = streams.begin();
    it->second->close();
    streams.erase(it);
    return true;
  }

  // Registered for its lifetime.
  struct Entry {
    Waiting& w;
    uint64_t id;
    Entry(Waiting& waiting, Stream& s) : w(waiting), id(waiting.next++) { w.streams.emplace(id, &s); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { w.streams.erase(id); }
  };
};

// Every answer: no content sniffing, whatever the type.
template <class Message>
void common_fields(Message& m) {
  m.set("X-Content-Type-Options", "nosniff");
}

// The header fields as they came. Taken before the body is read: the parser adds a chunked
// body's trailer fields to the same list, and a trailer must not say who the caller is.
Headers header_fields(const bhttp::request<bhttp::string_body>& req) {
  Headers h;
  for (const auto& f : req) h.add(std::string(f.name_string()), std::string(f.value()));
  return h;
}

Request plain(const bhttp::request<bhttp::string_body>& req, Headers head) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.headers = std::move(head);
  r.body = req.body();
  return r;
}

asio::awaitable<bool> send(Stream& stream, const Response& resp, bool keep_alive, unsigned version,
                           std::chrono::steady_clock::duration limit) {
  bhttp::response<bhttp::span_body<const char>> out;
  out.version(version);
  out.result(resp.status);
  for (const auto& [k, v] : resp.headers.fields) out.insert(k, v);
  common_fields(out);
  auto payload = resp.payload();
  out.body() = boost::span<const char>(payload.data(), payload.size());
  out.keep_alive(keep_alive);
  out.prepare_payload();
  stream.expires_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  co_return !ec;
}

// After a refusal the client may still be sending its body: reading it (up to a bound, for a
// moment) before closing lets the client read the answer instead of a connection reset. The
// connection serves nobody meanwhile, so it is the first to make room.
asio::awaitable<void> drain(Waiting& waiting, Stream& stream) {
  Waiting::Entry reapable(waiting, stream);
  boost::system::error_code ec;
  stream.socket().shutdown(Socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 65536> sink;
  size_t total = 0;
  while (total < DRAIN_LIMIT) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

// A refusal is answered, then the connection is closed (its unread body drained first).
asio::awaitable<void> refuse(Waiting& waiting, Stream& stream, const Response& resp, unsigned version,
                             std::chrono::steady_clock::duration limit) {
  bool sent = co_await send(stream, resp, false, version, limit);
  if (sent) co_await drain(waiting, stream);
  co_return;
}

// An MCP answer: a whole body, or an event stream sent in chunks until its last message.
asio::awaitable<bool> send_mcp(Stream& stream, zarv_mcp::HttpResponse resp, bool keep_alive,
                               unsigned version, std::chrono::steady_clock::duration limit) {
  if (!resp.events) {
    Response plain_resp;
    plain_resp.status = resp.status;
    for (auto& [k, v] : resp.headers) plain_resp.headers.add(k, v);
    plain_resp.body = std::move(resp.body);
    co_return co_await send(stream, plain_resp, keep_alive, version, limit);
  }
  // Each write has the limit; the wait for the next message has none (the call's own timeout
  // bounds it).
  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  head.result(resp.status);
  for (const auto& [k, v] : resp.headers) head.insert(k, v);
  common_fields(head);
  head.keep_alive(keep_alive);
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  stream.expires_after(limit);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  for (;;) {
    stream.expires_never();
    auto m = co_await resp.events->recv();
    if (!m) break;
    std::string event = "event: message\ndata: " + *m + "\n\n";
    stream.expires_after(limit);
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(event)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  stream.expires_after(limit);
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  co_return !ec;
}

// The answer to a request refused for want of a place: plain text, or for /mcp a JSON-RPC
// error that an MCP client shows as it is.
Response refusal(const AppState& st, Room::Refusal why, Route r) {
  std::string line = why == Room::Refusal::Busy
                         ? std::string(BUSY)
                         : fmt::format("too many requests in flight for this sign-in (at most {}); wait for one to end",
                                       st.room->per_sign_in());
  unsigned status = why == Room::Refusal::Busy ? 503 : 429;
  Response resp;
  if (r == Route::Mcp) {
    auto m = zarv_mcp::rpc_error(status, -32000, line);
    resp.status = m.status;
    for (auto& [k, v] : m.headers) resp.headers.add(k, v);
    resp.body = std::move(m.body);
  } else {
    resp = text(status, line + "\n");
  }
  resp.headers.add("Retry-After", "1");
  return resp;
}

asio::awaitable<void> connection(std::shared_ptr<AppState> st, std::shared_ptr<Waiting> waiting, Socket socket) {
  const int on = 1;
  if (!st->gate.via_socket) ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A client that never reads pins what the kernel holds for it: a fixed send buffer bounds
  // that, where the kernel's own tuning would let each connection grow to megabytes.
  const int send_buffer = static_cast<int>(SEND_BUFFER);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  Stream stream(std::move(socket));
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  const auto limit = st->request_limit;
  for (;;) {
    Parser parser;
    Headers head;
    parser.body_limit(MAX_BODY);
    boost::system::error_code hec;
    {
      Waiting::Entry reapable(*waiting, stream);
      // The first byte may take a kept-alive connection's whole idle limit; the header must
      // follow within the header limit, and the body within the request limit.
      if (buffer.size() == 0) {
        stream.expires_after(IDLE_LIMIT);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.commit(n);
      }
      stream.expires_after(st->header_limit);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      hec = ec;
    }
    // Past the header, the request needs a place: who sent it decides which places it may take.
    std::optional<Room::Seat> seat;
    std::optional<Who> who;
    Routed r{Route::NotFound, {}};
    if (!hec) {
      head = header_fields(parser.get());
      const auto& fields = parser.get();
      r = route(fields.method_string(), fields.target());
      who = identify(st->gate, head);
      bool owner = who && who->role == Role::Owner;
      // Console sessions are counted per sign-in by their own limit.
      std::optional<std::string> sign_in;
      if (who && r.route != Route::Ws) sign_in = sign_in_key(*who);
      auto place = st->room->enter(owner, std::move(sign_in));
      if (!place) {
        Response no = refusal(*st, place.error(), r.route);
        co_await refuse(*waiting, stream, no, fields.version(), limit);
        co_return;
      }
      seat.emplace(std::move(*place));
      stream.expires_after(limit);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      hec = ec;
    }
    if (hec == bhttp::error::body_limit) {
      Response too_large = empty(413);
      co_await refuse(*waiting, stream, too_large, parser.get().version(), limit);
      co_return;
    }
    if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
      Response too_large = text(431, "request header or trailer too large");
      co_await refuse(*waiting, stream, too_large, parser.get().version(), limit);
      co_return;
    }
    if (hec) co_return;
    stream.expires_never();
    Turn t = co_await wait_turn(*st, who);
    if (t == Turn::Gone) co_return;
    if (t == Turn::Busy) {
      Response no = refusal(*st, Room::Refusal::Busy, r.route);
      co_await refuse(*waiting, stream, no, parser.get().version(), limit);
      co_return;
    }
    auto& req = parser.get();
    Response resp;
    if (r.route == Route::Ws) {
      if (!beast::websocket::is_upgrade(req)) {
        resp = text(400, "not a WebSocket upgrade");
      } else {
        Request p = plain(req, std::move(head));
        if (!who || who->role == Role::Agent) {
          resp = sign_in_required();
        } else if (!same_origin(p.headers, st->gate.via_socket)) {
          resp = text(403, "cross-origin WebSocket refused");
        } else if (auto claim = st->consoles->claim(sign_in_key(*who), st->gate.remote().session_limit()); !claim) {
          resp = too_many_consoles(st->gate.remote().session_limit());
        } else {
          auto ws = std::make_shared<WebSocket>(std::move(stream));
          ws->read_message_max(WS_MESSAGE_LIMIT);
          beast::websocket::stream_base::timeout limits{};
          limits.handshake_timeout = limit;
          // A page that vanished without closing is noticed by its missing answers to pings.
          limits.idle_timeout = IDLE_LIMIT;
          limits.keep_alive_pings = true;
          ws->set_option(limits);
          ws->set_option(beast::websocket::stream_base::decorator(
              [](beast::websocket::response_type& r) { common_fields(r); }));
          auto [ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          co_await ws_session(st, std::move(ws), std::move(*who));
          co_return;
        }
      }
    } else if (r.route == Route::Mcp) {
      Request p = plain(req, std::move(head));
      zarv_mcp::HttpRequest m;
      m.method = p.method;
      if (auto id = p.headers.first(zarv_mcp::SESSION_HEADER)) m.session_id = std::string(*id);
      for (auto accept : p.headers.all("Accept"))
        m.accepts_event_stream = m.accepts_event_stream || accept.find("text/event-stream") != std::string_view::npos;
      m.body = std::move(p.body);
      bool keep = req.keep_alive();
      unsigned version = req.version();
      auto answer = co_await mcp(st, std::move(p.headers), std::move(m));
      if (!co_await send_mcp(stream, std::move(answer), keep, version, limit) || !keep) co_return;
      continue;
    } else {
      resp = handle_page(*st, r.route, r.file, plain(req, std::move(head)));
    }
    bool keep = req.keep_alive();
    if (!co_await send(stream, resp, keep, req.version(), limit) || !keep) co_return;
  }
}

// Whether a connection to the web console's socket is of root (Tailscale's daemon runs as root)
// or of this user: nobody else may send through it what Tailscale's proxy alone should.
bool peer_may_use_socket(Socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<AppState> st, Acceptor& acceptor, zarv_rt::TaskSet& conns,
                                  std::shared_ptr<Waiting> waiting) {
  auto ex = co_await asio::this_coro::executor;
  zarv_daemon::AcceptErrors errors;
  for (;;) {
    Socket socket(ex);
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (auto line = errors.failed(zarv_daemon::AcceptErrors::Clock::now(), ec.message()))
        spdlog::warn("http accept: {}", *line);
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // The socket's directory keeps other accounts out; the peer's credentials are checked too,
    // in case its mode was loosened.
    if (st->gate.via_socket && !peer_may_use_socket(socket)) {
      spdlog::debug("http socket: a connection of another user refused");
      continue;
    }
    // At the cap a connection still waiting for its request makes room; with none, the new
    // one is closed with nothing sent.
    if (conns.size() >= MAX_CONNECTIONS + OWNER_RESERVE && !waiting->reap_oldest()) continue;
    conns.spawn(connection(st, waiting, std::move(socket)), "http connection");
  }
}

// Accepts nothing, forever: the socket's place when it could not be made.
asio::awaitable<void> never() {
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await idle.async_wait(asio::use_awaitable);
}

// The web console's socket while the service runs: removed when it ends, so that nothing
// takes a stale socket for a served one.
struct SocketFile {
  std::optional<std::filesystem::path> path;
  explicit SocketFile(std::optional<std::filesystem::path> p) : path(std::move(p)) {}
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() {
    if (path) ::unlink(path->c_str());
  }
};

// The service task. Destroying it (the listeners restart, the daemon stops) first gives up
// every cached MCP service, then drops the stop sender, which ends every console session and
// every daemon request of /mcp, then closes the connections still open.
asio::awaitable<void> service(std::shared_ptr<AppState> st, tcp::acceptor acceptor,
                              std::optional<Local::acceptor> socket_acceptor, std::filesystem::path socket_path,
                              StopSender stop, std::shared_ptr<TailscaleView> tailscale, uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  zarv_rt::TaskSet conns(ex);
  StopSender stop_here = std::move(stop);
  SocketFile socket_file(socket_acceptor ? std::optional(socket_path) : std::nullopt);
  struct GiveUpServices {
    std::shared_ptr<McpServices> services;
    ~GiveUpServices() { services->by_hash.clear(); }
  } give_up{st->mcp};
  auto waiting = std::make_shared<Waiting>();
  // The socket's connections share everything with the port's but say where they came from.
  auto via_socket = std::make_shared<AppState>(*st);
  via_socket->gate.via_socket = true;
  const bool served = socket_acceptor.has_value();
  auto on_socket = served ? accept_loop(via_socket, *socket_acceptor, conns, waiting) : never();
  co_await (accept_loop(st, acceptor, conns, waiting) || std::move(on_socket) || sweep_loop(st, SWEEP_EVERY) ||
            watch_tailscale(tailscale, tailscale_probe(socket_path, port), socket_path, served, *st->clock));
}

}  // namespace

zarv_base::Result<zarv_rt::TaskHandle> serve(std::shared_ptr<daemon::Daemon> d, uint16_t port,
                                             std::shared_ptr<PrincipalNumbers> principals, const BindSocket& bind_socket) {
  auto [tx, rx] = zarv_rt::Watch<std::monostate>::make(std::monostate{});
  // Until Tailscale answers, no Tailscale login is honoured.
  auto tailscale = std::make_shared<TailscaleView>();
  auto st = std::make_shared<AppState>(AppState{d, gate_of(d, tailscale), std::make_shared<McpServices>(), std::move(rx),
                                                header_limit_from(zarv_base::process_env("ZARV_HEADER_LIMIT")),
                                                std::make_shared<ConsoleCounts>(),
                                                std::make_shared<RequestPace>(REQUESTS_PER_SECOND, REQUEST_BURST),
                                                std::move(principals),
                                                limit_from(zarv_base::process_env("ZARV_REQUEST_LIMIT"), DEFAULT_REQUEST_LIMIT),
                                                std::make_shared<Room>(MAX_CONNECTIONS, REQUESTS_PER_SIGN_IN),
                                                std::make_shared<RequestPace>(REQUESTS_PER_SECOND, REQUEST_BURST)});
  st->clock = d->clock();
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(d->executor());
  auto error = [&] { return zarv_base::error_from(ec); };
  if (acceptor.open(at.protocol(), ec); ec) return fail(error());
  // A restarted service must bind again while connections of the old one linger.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(error());
  if (acceptor.bind(at, ec); ec) return fail(error());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(error());
  spdlog::info("http listening (web terminal, /mcp) addr=127.0.0.1:{}", port);
  // The socket for Tailscale's proxy; without it the console still serves tokens on the port.
  const auto socket_path = zarv_proto::web_socket(d->paths());
  std::optional<Local::acceptor> socket_acceptor;
  if (auto fd = bind_socket ? bind_socket(socket_path)
                            : zarv_base::Result<int>(fail(ErrorKind::Other, "no socket for this service"))) {
    socket_acceptor.emplace(d->executor(), Local(), *fd);
    spdlog::info("web console socket for tailscale serve: {}", socket_path.string());
  } else {
    spdlog::error("http socket {}: {}", socket_path.string(), fd.error().display());
  }
  return zarv_rt::spawn(d->executor(),
                        service(std::move(st), std::move(acceptor), std::move(socket_acceptor), socket_path,
                                std::move(tx), tailscale, port),
                        "http");
}

decltype(daemon::Listeners::http) listener(BindSocket bind_socket) {
  return [principals = std::make_shared<PrincipalNumbers>(), bind_socket = std::move(bind_socket)](
             std::shared_ptr<daemon::Daemon> d, uint16_t port) { return serve(std::move(d), port, principals, bind_socket); };
}

}  // namespace zarv_daemon::http
