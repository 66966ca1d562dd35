// The status table behind the `code` of every error JavaScript sees, and the
// error an operation's failure becomes.
#include <gtest/gtest.h>

#include <cerrno>

#include "binding/addon_error.h"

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

TEST(AddonError, AnIoErrorBecomesAGenericFailureWithItsText) {
  AddonError error = IoError::from_errno(ENOSPC);
  EXPECT_EQ(error.status, Status::GenericFailure);
  EXPECT_EQ(error.reason, "No space left on device (os error 28)");
  EXPECT_EQ(error.cause, nullptr);
}

}  // namespace
}  // namespace bindelta
