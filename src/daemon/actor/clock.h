#pragma once
// The actor's time is the daemon's one clock (rt/clock.h), named here as the actor's code
// and its tests have always named it.
#include "rt/clock.h"

namespace zarv_daemon::actor {

using zarv_rt::Clock;
using zarv_rt::Instant;
using zarv_rt::steady_clock;

}  // namespace zarv_daemon::actor
