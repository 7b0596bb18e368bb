#pragma once
// Failures as values: an error kind plus a chain of context texts, outermost first.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/std_instances.h"

namespace zarv_base {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  AddrInUse,
  TimedOut,
  UnexpectedEof,
  WriteZero,
  BrokenPipe,
  WouldBlock,
  Interrupted,
  Unsupported,
  Other,
};

// The standard one-line description of a kind ("unexpected end of file", "failed to write whole buffer", ...).
std::string_view kind_text(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), chain_{std::move(message)} {}
  explicit Error(ErrorKind kind) : Error(kind, std::string(kind_text(kind))) {}

  // An OS error: its text is strerror's followed by " (os error N)".
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  ErrorKind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  // Outermost context first, the original message last.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost (original) message.
  const std::string& root() const { return chain_.back(); }
  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The whole chain joined by ": ", as people are shown it.
  std::string display() const;

  Error& add_context(std::string text) & {
    chain_.insert(chain_.begin(), std::move(text));
    return *this;
  }
  Error&& add_context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  int os_error_ = 0;
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::from_errno(err)); }
inline std::unexpected<Error> fail_errno_ctx(int err, std::string context) {
  return std::unexpected(Error::from_errno(err).add_context(std::move(context)));
}

// Adds a context text to a failed result; passes a success through.
template <class T>
Result<T> context(Result<T> r, std::string text) {
  if (!r) r.error().add_context(std::move(text));
  return r;
}

// Maps errno values to kinds.
ErrorKind kind_from_errno(int err);

}  // namespace zarv_base
