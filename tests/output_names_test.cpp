// The names and directories of the temporary files an output is staged in.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io/output.h"
#include "support/output_files.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The name is the last real component of the target: trailing slashes and "." parts are dropped,
// so "dir//sub//./" gives "sub". A target that ends in ".." names no file and is refused, while
// ".." further in does no harm, as in "a/../b". Three dots are an ordinary name.
TEST(TempOutputPath, FileNameOfTheTarget) {
  ScratchDir shm;
  const std::string base = shm.path().string() + "/bsdiff_";
  struct Case {
    const char* target;
    const char* name;  // nullptr: "Invalid file path"
  };
  const Case cases[] = {
      {"out.patch", "out.patch"},    {"dir/sub/", "sub"},         {"dir/sub/.", "sub"},
      {"dir//sub//./", "sub"},       {"./x", "x"},                {"/abs/x", "x"},
      {"a/./b/.", "b"},              {"a/../b", "b"},             {"...", "..."},
      {".x", ".x"},                  {"", nullptr},               {"/", nullptr},
      {"///", nullptr},              {".", nullptr},              {"./", nullptr},
      {".//.", nullptr},             {"/.", nullptr},             {"..", nullptr},
      {"dir/..", nullptr},           {"dir/../", nullptr},        {"dir/../.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("target '") + c.target + "'");
    auto path = temp_output_path(c.target, shm.path().string());
    if (c.name == nullptr) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(path.error().text(), "Invalid file path");
      continue;
    }
    ASSERT_TRUE(path);
    std::string prefix = base + c.name;
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix.
    ASSERT_EQ(path->rfind(prefix, 0), 0u) << *path;
    std::string suffix = path->substr(prefix.size());
    EXPECT_FALSE(suffix.empty());
    // A slash in the suffix would put the temporary file in some other directory.
    EXPECT_EQ(suffix.find('/'), std::string::npos);
  }
  // Nothing was created.
  EXPECT_TRUE(fs::is_empty(shm.path()));
}

// The paths are only computed and no file is created, so the names must differ by themselves and
// not because an earlier one was found on disk.
TEST(TempOutputPath, SuffixIsFreshEveryTime) {
  ScratchDir shm;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto path = temp_output_path("out", shm.path().string());
    ASSERT_TRUE(path);
    EXPECT_TRUE(seen.insert(*path).second) << *path;
  }
}

// The first directory is chosen if its path leads to anything at all, even a regular file; a
// dangling link leads to nothing. Next comes TMPDIR, and /tmp only when TMPDIR is unset.
TEST(TempOutputPath, DirectoryChoice) {
  ScratchDir scratch;
  const std::string missing = scratch / "no-shm";
  fs::create_directory(scratch / "shm");
  fs::create_directory_symlink(scratch / "shm", scratch / "shm-link");
  fs::create_symlink(scratch / "nothing", scratch / "dangling");
  write_whole(scratch / "plain-file", "");

  struct Case {
    const char* name;
    std::string shm_dir;
    // Unset and empty are different cases: without TMPDIR the path begins with /tmp/, with an
    // empty one it is relative.
    std::optional<std::string> tmpdir;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"shm directory wins over TMPDIR", scratch / "shm", "/elsewhere", scratch / "shm/bsdiff_f"},
      {"shm through a symbolic link", scratch / "shm-link", "/elsewhere",
       scratch / "shm-link/bsdiff_f"},
      {"shm as a regular file is chosen", scratch / "plain-file", "/elsewhere",
       scratch / "plain-file/bsdiff_f"},
      {"dangling shm link falls back", scratch / "dangling", "/elsewhere", "/elsewhere/bsdiff_f"},
      {"TMPDIR without slash", missing, "/x/y", "/x/y/bsdiff_f"},
      {"TMPDIR with slash", missing, "/x/y/", "/x/y/bsdiff_f"},
      {"TMPDIR empty gives a relative path", missing, "", "bsdiff_f"},
      {"no TMPDIR", missing, std::nullopt, "/tmp/bsdiff_f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmpdirOverride env(c.tmpdir);
    auto path = temp_output_path("dir/f", c.shm_dir);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->rfind(c.expected_prefix, 0), 0u) << *path;
    // A TMPDIR of "/x/y/" already ends in a slash, so joining must not add a second.
    EXPECT_EQ(path->find("//"), std::string::npos) << *path;
  }

  // The regular file is used as a directory all the same, which fails.
  auto path = temp_output_path("f", scratch / "plain-file");
  ASSERT_TRUE(path);
  // Choosing the path did not look at what kind of file the directory is. The error appears only
  // when the file is to be created.
  auto staged = StagedOutput::create_at(*path);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "Not a directory (os error 20)");
}

TEST(TempOutputPath, RealShmWhenPresent) {
  if (!query_metadata("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  auto path = temp_output_path("x/out.patch");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind("/dev/shm/bsdiff_out.patch", 0), 0u) << *path;
}

TEST(TempOutputPath, LongFileNamesAreShortenedToFit) {
  ScratchDir shm;
  auto temp_name = [&](const std::string& name) {
    auto path = temp_output_path("dir/" + name, shm.path().string());
    EXPECT_TRUE(path);
    return path->substr(shm.path().string().size() + 1);
  };
  // The suffix length of this build, from a name that surely fits.
  const std::size_t suffix_length = temp_name("a").size() - std::string("bsdiff_a").size();
  // A file name may have 255 bytes, and "bsdiff_" takes 7 of them. With a suffix of 10 bytes, for
  // example, 238 would be left for the target's name.
  const std::size_t room = 255 - 7 - suffix_length;

  // The first two lengths fit and are kept whole; the other two are cut down to the room there is.
  for (std::size_t length : {room - 1, room, room + 1, std::size_t{255}}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    std::string temp = temp_name(name);
    EXPECT_LE(temp.size(), 255u);
    std::string kept = temp.substr(7, temp.size() - 7 - suffix_length);
    EXPECT_EQ(kept, name.substr(0, std::min(length, room)));
  }

  // A name of two-byte characters is not cut inside a character.
  std::string wide;
  while (wide.size() < 254) wide += "\xC3\xA9";
  // The 254 bytes of wide are 127 characters of two bytes. Putting one byte in front moves the
  // character boundaries from even to odd offsets, so in one of the two rounds the cut would fall
  // inside a character, whatever the suffix length is.
  for (std::size_t skew : {0, 1}) {
    std::string name = std::string(skew, 'a') + wide;
    std::string temp = temp_name(name);
    EXPECT_LE(temp.size(), 255u);
    // Stepping back to a character boundary costs one byte at most.
    EXPECT_GE(temp.size(), 254u);
    std::string kept = temp.substr(7, temp.size() - 7 - suffix_length);
    EXPECT_EQ(name.rfind(kept, 0), 0u);
    // In UTF-8 the bytes that continue a character have 10 as their top two bits. The first byte
    // left out must not be one of them.
    EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
  }
}

}  // namespace
}  // namespace bindelta
