#pragma once
// The console's page routes: the page and its sign-in link, the emulator's files, and the
// two JSON answers the page asks for.
#include <functional>
#include <string_view>
#include <vector>

#include "daemon/http/identify.h"
#include "daemon/http/message.h"
#include "proto/port.h"

namespace zarv_daemon::http {

inline constexpr std::string_view SIGN_IN_HINT =
    "sign in: open the link printed by `zarv remote token NAME --role owner` (\u2026/?token=\u2026)\n";
inline constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none'";
inline constexpr uint64_t COOKIE_LIFETIME_S = 2'592'000;  // 30 days

Response sign_in_required();

// GET /: the page; with ?token=, the exchange of a sign-in link for the session cookie.
Response index(const Gate& gate, const Request& request);
// GET /assets/{file}
Response asset(std::string_view file);
// GET /api/whoami
Response whoami(const Gate& gate, const Headers& headers, bool frozen);
// GET /api/ports; `ports` gives every assigned port in name order.
Response ports(const Gate& gate, const Headers& headers, const std::function<std::vector<zarv_proto::PortInfo>()>& ports);

}  // namespace zarv_daemon::http
