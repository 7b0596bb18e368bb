#pragma once
// The shared fixtures, plus what the serial tests add to them.
#include <filesystem>

#include "fixtures/board_sim.h"
#include "fixtures/fake_usb.h"
#include "serial/discovery.h"

namespace zarv_serial_test {

using zarv_fixtures::Pty;
using zarv_fixtures::TempDir;

class FakeTree : public zarv_fixtures::FakeTree {
 public:
  using zarv_fixtures::FakeTree::FakeTree;
  zarv_serial::discovery::Roots roots() const { return {sys(), dev()}; }
};

// Number of open descriptors of this process.
inline size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace zarv_serial_test
