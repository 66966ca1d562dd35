// The texts users see for the errors every layer reports.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.h"

namespace bindelta {
namespace {

// An explicit as() decides the fault whatever the kind or error number: Other with TooLarge reads
// "too-large". Without one, the error number or the kind picks the name.
TEST(IoError, TheFaultIsTheOneGivenElseTheKindAndErrorNumberTellIt) {
  struct Case { IoError error; const char* kind; bool corrupt; };
  // ENOSPC and EDQUOT must share "no-space", while EACCES gets the general "system". InvalidData
  // alone stays "other" with the corrupt flag unset; in these rows only as_corrupt() sets it.
  const Case cases[] = {
      {IoError::from_errno(ENOENT, "open"), "not-found", false},
      {IoError::from_errno(ENOSPC, "write"), "no-space", false},
      {IoError::from_errno(EDQUOT, "write"), "no-space", false},
      {IoError::from_errno(EACCES, "open"), "system", false},
      {IoError(IoErrorKind::OutOfMemory), "out-of-memory", false},
      {IoError(IoErrorKind::Aborted), "aborted", false},
      {IoError(IoErrorKind::InvalidInput, "Invalid file path"), "invalid-path", false},
      {IoError(IoErrorKind::InvalidData), "other", false},
      {IoError(IoErrorKind::Other, "x").as(Fault::TooLarge), "too-large", false},
      {IoError::from_errno(ENODEV, "open").as(Fault::NotAFile), "not-file", false},
      {IoError(IoErrorKind::UnexpectedEof).as_corrupt(), "corrupt", true},
      // Rewording keeps the fault the error number tells.
      {IoError::from_errno(ENOENT, "statx").reworded("Old file not found: a"), "not-found", false},
  };
  for (const Case& c : cases) {
    // Compares characters, since EXPECT_EQ on two C strings would compare addresses. The rows have
    // no names, so the error text identifies a failing one.
    EXPECT_STREQ(fault_name(c.error.fault()), c.kind) << c.error.text();
    EXPECT_EQ(c.error.corrupt(), c.corrupt) << c.error.text();
  }
  // The fault never changes the text.
  EXPECT_EQ(IoError::from_errno(ENOSPC).as(Fault::Changed).text(), "No space left on device (os error 28)");
}

// An error built from an error number ends with that number, as in "(os error 2)" for ENOENT; one
// built from a kind alone falls back to a fixed text for the kind.
TEST(IoError, TextsFollowTheirKind) {
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::from_errno(EINTR).kind(), IoErrorKind::Os);
  EXPECT_EQ(IoError(IoErrorKind::UnexpectedEof).text(), "unexpected end of file");
  EXPECT_EQ(IoError(IoErrorKind::InvalidData).text(), "invalid data");
  EXPECT_EQ(IoError(IoErrorKind::OutOfMemory).text(), "out of memory");
  // A message passed in is the whole text, with nothing added for the kind.
  EXPECT_EQ(IoError(IoErrorKind::WriteZero, "failed to write whole buffer").text(), "failed to write whole buffer");
}

}  // namespace
}  // namespace bindelta
