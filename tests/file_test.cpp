/*
 * Checks metadata queries, opening and the two ways of reading a file whole against real files in
 * a temporary directory. The fixture makes that directory before each test and removes it
 * afterwards, even when an assertion ends the test early. The reading tests size their content in
 * multiples of kReadPiece, so that stopping and progress are exercised across several pieces. Both
 * go through a Control, which carries the stop request in one and the progress figures in the
 * other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/file.h"

namespace bindelta {
namespace {

class InputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bindelta-file-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(InputFiles, QueriesFollowLinksAndReportSystemErrors) {
  std::string file = write("a", "hello");
  std::filesystem::create_symlink(file, dir_ / "link");
  // Creating a link does not need its target to exist; nothing here ever creates "gone".
  std::filesystem::create_symlink(dir_ / "gone", dir_ / "dangling");

  auto metadata = query_metadata((dir_ / "link").string());
  ASSERT_TRUE(metadata);
  // Five is the length of "hello", so the size is the target's and not the link's own.
  EXPECT_EQ(metadata->size, 5u);
  EXPECT_TRUE(metadata->is_regular());
  EXPECT_TRUE(is_regular_file(file));
  EXPECT_FALSE(is_regular_file(dir_.string()));
  EXPECT_FALSE(is_regular_file((dir_ / "dangling").string()));

  auto missing = query_metadata((dir_ / "dangling").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// A whole-file read hears a stop between its pieces: stopped at the start,
// it reads nothing; left alone, it reads past several pieces.
TEST_F(InputFiles, ReadingAWholeFileStopsWithItsControl) {
  const std::string content(kReadPiece * 2 + 12345, 'x');
  const std::string path = write("large", content);
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "running");
    Control control;
    if (stop) control.stop();
    auto file = open_read(path);
    ASSERT_TRUE(file);
    auto read = read_all(*file, &control);
    if (stop) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), IoErrorKind::Aborted);
      // Seeking by 0 from the current position only reports the offset; 0 shows that no byte was
      // consumed.
      EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), content);
    }
  }
}

// Reading a file into a block moves the current phase from where it stands
// to the figure given, a step after each piece, and polls between them;
// without a figure it moves nothing.
TEST_F(InputFiles, ReadingAFileBlockMovesTheProgressAsThePiecesComeIn) {
  // Four full pieces and a rest of 777 bytes make the five pieces counted below.
  const std::string content(kReadPiece * 4 + 777, 'y');
  const std::string path = write("block", content);
  struct Figures final : ProgressListener {
    void moved() override {
      const std::uint64_t done = control.done(0);
      // Repeated figures are dropped, but the first call always records one, so an empty list
      // proves the listener was never called.
      if (figures.empty() || figures.back() != done) figures.push_back(done);
    }
    Control control{this, std::chrono::steady_clock::duration::zero()};
    std::vector<std::uint64_t> figures;
  };
  for (std::uint64_t to : {std::uint64_t{0}, std::uint64_t{5000}}) {
    SCOPED_TRACE(to);
    Figures watch;
    watch.control.begin(0, 10000);
    // Starting at 1000 instead of 0 shows that the read moves on from the phase's current figure:
    // here from 1000 to 5000.
    watch.control.advance(1000);
    auto file = open_read(path);
    ASSERT_TRUE(file);
    auto block = read_file_block(*file, path, content.size(), &watch.control, to);
    ASSERT_TRUE(block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->bytes().data()), block->size), content);
    if (to == 0) {
      EXPECT_EQ(watch.control.done(0), 1000u);
      EXPECT_TRUE(watch.figures.empty());
    } else {
      EXPECT_EQ(watch.control.done(0), to);
      // Heard before each of the five pieces, each time further on.
      ASSERT_EQ(watch.figures.size(), 5u);
      EXPECT_EQ(watch.figures.front(), 1000u);
      EXPECT_TRUE(std::is_sorted(watch.figures.begin(), watch.figures.end()));
      // The last call comes before the final piece is counted, so it is still short of the figure
      // reached on return.
      EXPECT_LT(watch.figures.back(), to);
    }
  }
}

TEST_F(InputFiles, APathWithANulFailsBeforeAnySystemCall) {
  std::string file = write("a", "x");
  // The explicit lengths keep the NUL in each string. Cut at the NUL, the first path would name
  // the existing file and the query would succeed.
  for (auto result : {query_metadata(file + std::string("\0", 1)).ok(), open_read(std::string("a\0b", 3)).ok()}) {
    EXPECT_FALSE(result);
  }
  auto error = open_read(std::string("a\0b", 3));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(error.error().kind(), IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace bindelta
