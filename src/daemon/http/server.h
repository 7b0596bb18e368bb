#pragma once
// The daemon's HTTP service on 127.0.0.1 and on a private Unix socket for Tailscale's proxy
// (the only place a Tailscale login counts): the browser console (page, assets, JSON answers,
// the /ws terminal relay) and the /mcp endpoint for agents with a token. One service task per
// running service; each connection runs on its own task; stopping the service (its port
// changed, remote access switched off) ends every console session with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "daemon/core/daemon.h"
#include "daemon/core/listeners.h"
#include "daemon/http/identify.h"
#include "daemon/http/message.h"
#include "daemon/http/state.h"
#include "daemon/http/tailscale.h"
#include "rt/task.h"

namespace zarv_daemon::http {

inline constexpr size_t MAX_BODY = 1 << 20;                  // request bodies, /mcp's included
inline constexpr size_t DRAIN_LIMIT = 16 << 20;               // read and dropped after a 413
inline constexpr std::chrono::seconds IDLE_LIMIT{60};         // a kept-alive connection's silence
// From a request's first byte to the end of its header (ZARV_HEADER_LIMIT seconds, 1 to
// 3600; unset or anything else gives the default).
inline constexpr std::chrono::seconds DEFAULT_HEADER_LIMIT{5};
// Each later step of a request: its body after the header, its wait for a turn, the writing of
// each answer (or of each event of an answer), a WebSocket's handshake (ZARV_REQUEST_LIMIT
// seconds, read as ZARV_HEADER_LIMIT is).
inline constexpr std::chrono::seconds DEFAULT_REQUEST_LIMIT{30};
// Unparsed bytes held for one connection; it bounds a chunked body's trailer as the parser's
// own limit bounds the header.
inline constexpr size_t READ_BUFFER_LIMIT = 16 << 10;
inline constexpr size_t SEND_BUFFER = 256 << 10;  // the kernel's send buffer of a connection
// Connections past their header, for everyone but owners; OWNER_RESERVE more are for owners
// only (see Room). Beyond both, a connection waiting for a header makes room, or the new one
// is closed at once.
inline constexpr size_t MAX_CONNECTIONS = 256;
inline constexpr size_t OWNER_RESERVE = 32;
inline constexpr size_t REQUESTS_PER_SIGN_IN = 16;            // requests under way, /mcp calls included
inline constexpr std::chrono::seconds SWEEP_EVERY{1};         // cached MCP services re-checked

// A limit in whole seconds from a setting's text (1 to 3600), else `fallback`.
std::chrono::steady_clock::duration limit_from(const std::optional<std::string>& text,
                                               std::chrono::steady_clock::duration fallback);
std::chrono::steady_clock::duration header_limit_from(const std::optional<std::string>& text);

// The identification inputs of a running daemon; Tailscale logins count as `tailscale` says.
Gate gate_of(const std::shared_ptr<daemon::Daemon>& d, std::shared_ptr<TailscaleView> tailscale);

// Which handler a method and path reach.
enum class Route { Index, Asset, WhoAmI, Ports, Ws, Mcp, NotFound, MethodNotAllowed };
struct Routed {
  Route route;
  std::string file;  // Asset: the path segment
};
Routed route(std::string_view method, std::string_view target);

// Answers one plain request of the page routes (not /ws, not /mcp).
Response handle_page(const AppState& st, Route r, const std::string& file, const Request& req);

// Makes the private Unix socket at a path (its directory 0700, the socket 0600, a stale one of
// ours replaced) and gives its listening descriptor.
using BindSocket = std::function<zarv_base::Result<int>(const std::filesystem::path&)>;

// Binds 127.0.0.1:port and the web console's socket (zarv_proto::web_socket, made by
// `bind_socket`) and spawns the service, which numbers MCP principals from `principals`; the
// port's bind error otherwise. A socket that cannot be made is logged and left out: Tailscale
// logins then do not count, tokens do.
zarv_base::Result<zarv_rt::TaskHandle> serve(std::shared_ptr<daemon::Daemon> d, uint16_t port,
                                             std::shared_ptr<PrincipalNumbers> principals, const BindSocket& bind_socket);

// The hook the daemon's listener table calls; it keeps the principal numbers of every service
// it starts.
decltype(daemon::Listeners::http) listener(BindSocket bind_socket);

}  // namespace zarv_daemon::http
