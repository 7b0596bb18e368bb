#pragma once
// `zarv ls` and `zarv unstick`: the serial devices of this machine, and freeing them.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "proto/paths.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace zarv::ls {

// Lists devices, ports and holders; needs no daemon and never starts one. Exit status 0.
boost::asio::awaitable<zarv_base::Result<uint8_t>> ls(zarv_proto::Paths paths, bool all, bool json,
                                                      boost::asio::thread_pool& blocking);

// Stops the processes (other than the daemon) that hold the named devices, or every serial
// device. Exit status 1 while anything is still held.
boost::asio::awaitable<zarv_base::Result<uint8_t>> unstick(zarv_proto::Paths paths, std::vector<std::string> names,
                                                           bool yes, bool json, boost::asio::thread_pool& blocking);

}  // namespace zarv::ls
