#include <gtest/gtest.h>

#include "io/file.h"

namespace bindelta {
namespace {

TEST(FileQuery, MissingFileGivesEnoentText) {
  auto r = query_metadata("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace bindelta
