#pragma once
// Turning a received frame into a message. A reading failure becomes an error of kind Other
// whose text is the reader's message (position included); a data frame is refused with
// "expected a JSON frame, got data".
#include "base/error.h"
#include "proto/frame.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_proto {

zarv_base::Result<Request> request_of(const Frame& frame);
zarv_base::Result<Reply> reply_of(const Frame& frame);

}  // namespace zarv_proto
