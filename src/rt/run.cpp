/*
 * Drives the event loop and, when an exception escapes a handler, logs it, counts it and enters
 * the loop again.
 */
#include "rt/run.h"

#include <exception>

#include <boost/asio/io_context.hpp>

#include "base/log.h"

namespace zarv_rt {

std::size_t run_containing_faults(boost::asio::io_context& io) {
  std::size_t faults = 0;
  for (;;) {
    try {
      // Asio allows run() again after an exception without restart().
      io.run();
      return faults;
    } catch (const std::exception& e) {
      spdlog::error("internal error in an event handler (contained, running on): {}", e.what());
    } catch (...) {
      spdlog::error("internal error in an event handler (contained, running on)");
    }
    ++faults;
  }
}

}  // namespace zarv_rt
