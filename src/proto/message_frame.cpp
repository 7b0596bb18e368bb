/*
 * Both readers share one template that checks the frame's kind, parses its JSON body and moves the
 * parsed message out; the first step to fail decides the error.
 */
#include "proto/message_frame.h"

namespace zarv_proto {

namespace {
template <class T>
zarv_base::Result<T> read_message(const Frame& frame) {
  const Frame::Json* json = frame.json();
  if (!json) return zarv_base::fail(zarv_base::ErrorKind::Other, "expected a JSON frame, got data");
  auto r = T::from_json(json->body);
  if (!r) return zarv_base::fail(zarv_base::ErrorKind::Other, r.error().text());
  // The parse result is local and not used again, so its message is moved.
  return std::move(*r);
}
}  // namespace

zarv_base::Result<Request> request_of(const Frame& frame) { return read_message<Request>(frame); }
zarv_base::Result<Reply> reply_of(const Frame& frame) { return read_message<Reply>(frame); }

}  // namespace zarv_proto
