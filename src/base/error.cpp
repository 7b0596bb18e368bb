/*
 * Builds errors from errno values and error codes and renders them as text. OS failures pass
 * through from_errno, which sets kind, number and message together; codes of other categories
 * become Other with their own message and leave os_error at 0.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zarv_base {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

// No errno maps to InvalidData, UnexpectedEof or WriteZero; code that detects those conditions
// must name the kind itself.
ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

Error Error::from_errno(int err) {
  char buf[256];
  // This variant may return a static string and leave buf untouched, so the returned pointer is
  // what counts. On Linux, 2 (ENOENT) gives "No such file or directory (os error 2)".
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  Error e(kind_from_errno(err), std::string(text) + " (os error " + std::to_string(err) + ")");
  e.os_error_ = err;
  return e;
}

Error Error::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return Error(ErrorKind::Other, ec.message());
}

// A chain of "load tokens" and "permission denied" gives "load tokens: permission denied"; a
// single message gets no separator.
std::string Error::display() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace zarv_base
