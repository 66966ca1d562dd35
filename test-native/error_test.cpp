// The texts users see for the errors every layer reports.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.h"

namespace bindelta {
namespace {

// from_errno puts the system's message before the errno value, so the literals hold where ENOENT
// is 2 and EACCES is 13. A kind alone has a fixed text, which a message given to the constructor
// replaces.
TEST(IoError, TextsFollowTheirKind) {
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::from_errno(EINTR).kind(), IoErrorKind::Os);
  EXPECT_EQ(IoError(IoErrorKind::UnexpectedEof).text(), "unexpected end of file");
  EXPECT_EQ(IoError(IoErrorKind::InvalidData).text(), "invalid data");
  EXPECT_EQ(IoError(IoErrorKind::OutOfMemory).text(), "out of memory");
  EXPECT_EQ(IoError(IoErrorKind::WriteZero, "failed to write whole buffer").text(), "failed to write whole buffer");
}

}  // namespace
}  // namespace bindelta
