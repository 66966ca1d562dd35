// The status table behind the `code` of every error JavaScript sees, and the
// error an operation's failure becomes.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>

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
  // Unknown has its own number, 1024, so an unlisted raw value is replaced rather than cast
  // through.
  EXPECT_EQ(static_cast<int>(status_from_napi(23)), 1024);
}

TEST(AddonError, AnIoErrorBecomesAGenericFailureWithItsText) {
  AddonError error = IoError::from_errno(ENOSPC);
  EXPECT_EQ(error.status, Status::GenericFailure);
  EXPECT_EQ(error.reason, "No space left on device (os error 28)");
  EXPECT_EQ(error.cause, nullptr);
  EXPECT_STREQ(error.kind, "no-space");
}

TEST(AddonError, WhatANativeEntryPointCatchesBecomesItsFailure) {
  // Runs thrower inside guarded() and hands back the error made of what it threw. The return of 1
  // is reached only if nothing was thrown, and then the EXPECT_FALSE reports it.
  const auto failure = [](auto thrower) {
    OpResult<int> result = guarded<int>([&]() -> OpResult<int> {
      thrower();
      return 1;
    });
    EXPECT_FALSE(result.ok());
    return std::move(result).error();
  };
  AddonError memory = failure([] { throw std::bad_alloc(); });
  EXPECT_EQ(memory.status, Status::GenericFailure);
  EXPECT_EQ(memory.reason, "out of memory");
  EXPECT_STREQ(memory.kind, "out-of-memory");
  // Reserving npos characters exceeds max_size() and throws std::length_error. The text of its
  // what() is up to the standard library, so only the prefix is compared: rfind from position 0
  // finds it at the start or not at all.
  AddonError length = failure([] { (void)std::string().reserve(std::string::npos); });
  EXPECT_EQ(length.status, Status::GenericFailure);
  EXPECT_EQ(length.reason.rfind("internal error: ", 0), 0u) << length.reason;
  // An int is no std::exception and carries no message, so the reason ends without a colon and
  // detail.
  EXPECT_EQ(failure([] { throw 7; }).reason, "internal error");
  // What returns normally passes as it is.
  OpResult<int> value = guarded<int>([]() -> OpResult<int> { return 5; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 5);
}

}  // namespace
}  // namespace bindelta
