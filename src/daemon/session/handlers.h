#pragma once
// Handler sets: one callable per request kind, put together with `overloaded{…}` and applied
// with std::visit, so a kind without a handler does not compile.
#include "base/overloaded.h"

namespace zarv_daemon::session {

using zarv_base::overloaded;

}  // namespace zarv_daemon::session
