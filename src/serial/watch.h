#pragma once
// Calls back whenever the set of serial devices may have changed: kernel uevents of the
// tty subsystem, and entries appearing or leaving in the dev root (where udev, or a fake
// tree, creates the nodes). The callback carries no data; the receiver enumerates again.
#include <functional>
#include <memory>

#include "base/error.h"
#include "serial/discovery.h"

namespace zarv_serial::watch {

// Keeps a registration alive; dropping it stops the watch thread (after a running
// callback returns).
class Watch {
 public:
  virtual ~Watch() = default;
};

// Starts watching on a thread of its own. The callback runs on that thread, never twice
// at once, once for every drained batch of changes; devices already present cause no call.
zarv_base::Result<std::unique_ptr<Watch>> watch(std::function<void()> callback);
zarv_base::Result<std::unique_ptr<Watch>> watch(std::function<void()> callback,
                                                const discovery::Roots& roots);

// Whether one kernel uevent message (NUL-separated "KEY=value" fields after the
// "action@devpath" header) announces a tty arriving or leaving.
bool is_tty_change(std::string_view uevent);

}  // namespace zarv_serial::watch
