#pragma once
// Boost's error codes (Asio, Beast) as this program's errors: an OS error keeps its errno text and
// kind, any other code its own message.
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace zarv_base {

Error error_from(const boost::system::error_code& ec);

}  // namespace zarv_base
