#pragma once
// The program's event loop.
//
//   boost::asio::io_context io(1);
//   ... spawn the program's tasks ...
//   zarv_rt::run_containing_faults(io);
#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace zarv_rt {

// Runs `io` until it has no work left or is stopped. An exception that escapes a handler (a
// library throwing from inside one of its own operations instead of through the coroutine
// that awaits it) would end io_context::run(); here it is logged and the loop goes on: the
// task it tore down ends as Failed, every other task is untouched. Returns how many
// exceptions were contained.
std::size_t run_containing_faults(boost::asio::io_context& io);

}  // namespace zarv_rt
