#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.h"

namespace bindelta {
namespace {

TEST(Status, HostNumbersKeepTheirNameAndOthersAreUnknown) {
  struct Case { int raw; const char* name; };
  const Case cases[] = {
      {0, "Ok"}, {3, "StringExpected"}, {9, "GenericFailure"}, {10, "PendingException"},
      {11, "Cancelled"}, {17, "BigintExpected"}, {20, "DetachableArraybufferExpected"},
      {22, "NoExternalBuffersAllowed"}, {23, "Unknown"}, {-1, "Unknown"}, {1024, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_name(status_from_napi(c.raw)), c.name) << c.raw;
  EXPECT_EQ(static_cast<int>(status_from_napi(23)), 1024);
}

TEST(IoError, TextsFollowTheirKind) {
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
  EXPECT_TRUE(IoError::from_errno(EINTR).interrupted());
  EXPECT_EQ(IoError(IoErrorKind::UnexpectedEof).text(), "unexpected end of file");
  EXPECT_EQ(IoError(IoErrorKind::InvalidData).text(), "invalid data");
  EXPECT_EQ(IoError(IoErrorKind::OutOfMemory).text(), "out of memory");
  EXPECT_EQ(IoError(IoErrorKind::WriteZero, "failed to write whole buffer").text(), "failed to write whole buffer");
}

TEST(AddonError, AnIoErrorBecomesAGenericFailureWithItsText) {
  AddonError error = IoError::from_errno(ENOSPC);
  EXPECT_EQ(error.status, Status::GenericFailure);
  EXPECT_EQ(error.reason, "No space left on device (os error 28)");
  EXPECT_EQ(error.cause, nullptr);
}

}  // namespace
}  // namespace bindelta
