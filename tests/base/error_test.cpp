#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

using namespace zarv_base;

TEST(Error, ChainIsJoinedOutermostFirst) {
  Result<int> r = fail(ErrorKind::NotFound, "no such port");
  r = context(std::move(r), "attach gw");
  r = context(std::move(r), "console");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "console: attach gw: no such port");
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().root(), "no such port");
  EXPECT_EQ(context(Result<int>(5), "unused").value(), 5);
}

TEST(Error, ErrnoTextsCarryTheOsErrorNumber) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(Error::from_errno(EACCES).kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(Error::from_errno(EADDRINUSE).kind(), ErrorKind::AddrInUse);
}
