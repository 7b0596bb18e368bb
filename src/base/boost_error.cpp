/*
 * Numbers outside the system and generic categories are not errno values, so just their message is
 * kept.
 */
#include "base/boost_error.h"

namespace zarv_base {

Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::from_errno(ec.value());
  return Error(ErrorKind::Other, ec.message());
}

}  // namespace zarv_base
