/*
 * Checks how errors gather context and how errno values and Boost codes become the same Error
 * type. Wrapping with context() changes the displayed text, while kind and root stay those of the
 * first failure. The OS texts expected here are those of Linux, numbers included.
 */
#include "base/error.h"

#include "base/boost_error.h"

#include <cerrno>

#include <gtest/gtest.h>

using namespace zarv_base;

TEST(Error, ChainIsJoinedOutermostFirst) {
  Result<int> r = fail(ErrorKind::NotFound, "no such port");
  // Each wrap goes in front of the text so far, so "console", added last, is displayed first.
  r = context(std::move(r), "attach gw");
  r = context(std::move(r), "console");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "console: attach gw: no such port");
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().root(), "no such port");
  // A success passes through with its value, and the context text is dropped.
  EXPECT_EQ(context(Result<int>(5), "unused").value(), 5);
}

TEST(Error, ErrnoTextsCarryTheOsErrorNumber) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(Error::from_errno(EACCES).kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(Error::from_errno(EADDRINUSE).kind(), ErrorKind::AddrInUse);
}

// Boost's codes (what Asio and Beast report) read as the OS errors they are, or by their own text.
TEST(Error, BoostCodesBecomeErrors) {
  struct Device : boost::system::error_category {
    const char* name() const noexcept override { return "device"; }
    std::string message(int) const override { return "the device went away"; }
  };
  // Static because an error_code keeps a pointer to its category, which must outlive the code.
  static const Device device;
  struct Case {
    boost::system::error_code code;
    std::string text;
    ErrorKind kind;
    // Zero for a code whose category is not the operating system's: the device's 7 must not pass
    // for errno 7.
    int os_error;
  } cases[] = {
      {{ENOENT, boost::system::system_category()}, "No such file or directory (os error 2)", ErrorKind::NotFound, ENOENT},
      {{EADDRINUSE, boost::system::generic_category()}, "Address already in use (os error 98)", ErrorKind::AddrInUse, EADDRINUSE},
      {{7, device}, "the device went away", ErrorKind::Other, 0},
  };
  for (const Case& c : cases) {
    Error e = error_from(c.code);
    EXPECT_EQ(e.display(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.os_error(), c.os_error) << c.text;
  }
}
