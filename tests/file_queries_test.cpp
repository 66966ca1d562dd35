// The two file-query operations and the existence check of the others.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "ops/file_queries.h"

namespace bindelta {
namespace {

TEST(FileQueries, UseTheirOwnMessages) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bindelta-file-queries-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "a").string();
  // The temporary stream closes at the end of this statement, so all three bytes are written
  // before the size query below.
  std::ofstream(file, std::ios::binary) << "abc";
  EXPECT_TRUE(check_file_access_sync(file));
  auto missing = check_file_access_sync((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "File not found: " + (dir / "none").string());
  auto directory = check_file_access_sync(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "Path is not a file: " + dir.string());
  auto size = get_file_size_sync(file);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 3.0);
  auto no_size = get_file_size_sync((dir / "none").string());
  ASSERT_FALSE(no_size);
  // Unlike the access check, the size query passes on the system's text and leaves the path out.
  EXPECT_EQ(no_size.error().text(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

TEST(FileQueries, ExpectPresentNamesThePathAsGiven) {
  auto missing = expect_present("no/such/file", "Old file not found: ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Old file not found: no/such/file");
  // A directory passes here, though check_file_access_sync refuses one.
  EXPECT_TRUE(expect_present("/", "Old file not found: "));
  // A path through a file is not found either, whatever the error number.
  auto through = expect_present("/proc/self/exe/x", "Old file not found: ");
  ASSERT_FALSE(through);
  // /proc/self/exe leads to the running executable, so looking up x beneath it fails with ENOTDIR,
  // not ENOENT.
  EXPECT_EQ(through.error().os_code(), ENOTDIR);
  EXPECT_EQ(through.error().fault(), Fault::NotFound);
}

}  // namespace
}  // namespace bindelta
