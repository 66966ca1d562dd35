// Creating a staged output, moving it into place over what was there, and
// discarding it when a write or the move fails.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "io/output.h"
#include "support/output_files.h"
#include "support/random.h"
#include "support/scripted_write.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Creation has to be exclusive: a plain file, a link to a file and a link to nothing each count as
// a name already taken, and each gives EEXIST rather than an open file.
TEST(CreateOutput, NeverOpensWhatIsAlreadyThere) {
  ScratchDir dir;
  write_whole(dir / "existing", "keep");
  write_whole(dir / "pointee", "keep");
  fs::create_symlink(dir / "pointee", dir / "link");
  // If creation followed this link, it would make "absent" through it, which the last check would
  // catch.
  fs::create_symlink(dir / "absent", dir / "dangling");
  for (const char* name : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto staged = StagedOutput::create_at(dir / name);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "File exists (os error 17)");
  }
  EXPECT_EQ(read_whole(dir / "existing"), "keep");
  EXPECT_EQ(read_whole(dir / "pointee"), "keep");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(CreateOutput, TemporaryFileIsPrivateWhileWritten) {
  ScratchDir dir;
  // With an umask of 0 no permission bits are masked off, so the 0600 seen below is the mode the
  // creation asks for and not a result of the environment.
  UmaskOverride mask(0);
  auto staged = StagedOutput::create_at(dir / "t");
  ASSERT_TRUE(staged);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What an operation does with its output, up to the move.
IoResult<StagedOutput> write_output(const std::string& temp_path, const std::vector<std::uint8_t>& data) {
  BD_ASSIGN(StagedOutput staged, StagedOutput::create_at(temp_path));
  Rng rng(7);
  ByteSpan rest(data);
  while (!rest.empty()) {
    // The generator is seeded with a constant, so the pieces are cut the same way on each run. A
    // piece stays below 100000 bytes, so the 3145745 bytes of the largest caller take at least 32
    // writes.
    std::size_t n = std::min<std::size_t>(rest.size(), rng.below(100000));
    BD_TRY(staged.writer().write_all(rest.first(n)));
    rest = rest.subspan(n);
  }
  // Ownership passes to the caller. The temporary file lives only as long as the staged output, so
  // a caller that drops the result without a move loses the file.
  return staged;
}

// These tests need the scratch directory and /dev/shm on different file systems, because a plain
// rename cannot cross from one to the other. Without that the cross-device cases would prove
// nothing, so they are skipped.
class MoveIntoPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat shm {}, disk {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &disk) != 0 ||
        shm.st_dev == disk.st_dev) {
      GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
  }

  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, and the skip may be due to a missing
    // /dev/shm.
    if (!fs::is_directory("/dev/shm")) return;
    for (const std::string& name : entries_with_prefix("/dev/shm", "bsdiff_" + name_marker())) {
      // The error_code overload keeps a failed removal from throwing out of TearDown.
      std::error_code ec;
      fs::remove(fs::path("/dev/shm") / name, ec);
    }
  }

  // No temporary file of `name` in /dev/shm, the scratch dir or `extra`.
  void expect_no_temporaries(const std::string& name, const fs::path& extra = {}) {
    // Other processes share /dev/shm, so only names holding `name` are looked for there. The
    // scratch directory belongs to the test, so any "bsdiff_" entry in it is a leftover.
    EXPECT_EQ(entries_with_prefix("/dev/shm", "bsdiff_" + name), std::vector<std::string>{});
    EXPECT_EQ(entries_with_prefix(dir_.path(), "bsdiff_"), std::vector<std::string>{});
    if (!extra.empty()) {
      EXPECT_EQ(entries_with_prefix(extra, "bsdiff_"), std::vector<std::string>{});
    }
  }

  ScratchDir dir_;
};

TEST_F(MoveIntoPlace, OutputArrivesWholeWithTheUsualMode) {
  enum class Before { Nothing, FileWithSecondLink, SymbolicLink };
  const std::vector<std::uint8_t> data = pattern_bytes(3 * 1024 * 1024 + 17);
  // A new file's usual 0666 under umask 027 becomes 0640, the mode expected after the move, though
  // the temporary file is made as 0600.
  UmaskOverride mask(027);

  for (bool across : {true, false}) {
    for (Before before : {Before::Nothing, Before::FileWithSecondLink, Before::SymbolicLink}) {
      SCOPED_TRACE(std::string(across ? "from /dev/shm" : "within the disk") + ", case " +
                   std::to_string(static_cast<int>(before)));
      const std::string name = unique_name("out");
      const std::string target = dir_ / name;
      const std::string other = dir_ / (name + ".other");
      if (before == Before::FileWithSecondLink) {
        write_whole(target, "old content");
        ::chmod(target.c_str(), 0755);
        // The second link shows whether the old file was replaced or written into: an overwrite in
        // place would change `other` too and leave a link count of 2. The old mode of 0755
        // likewise must not carry over.
        fs::create_hard_link(target, other);
      } else if (before == Before::SymbolicLink) {
        write_whole(other, "old content");
        fs::create_symlink(other, target);
      }

      // Set only for the case within the disk, and destroyed at the end of each pass, so that the
      // next pass starts without the override.
      std::optional<TmpdirOverride> env;
      std::string shm_dir = "/dev/shm";
      if (!across) {
        env.emplace(dir_.path().string());
        // This directory is never created, so the temporary file has to go to the overriding
        // directory, on the same file system as the target.
        shm_dir = dir_ / "no-shm";
      }
      auto temp = temp_output_path(target, shm_dir);
      ASSERT_TRUE(temp);
      auto staged = write_output(*temp, data);
      ASSERT_TRUE(staged);
      auto moved = staged->move_into_place(target);
      ASSERT_TRUE(moved) << moved.error().text();

      struct stat st {};
      // lstat does not follow links, so a target that is still a symbolic link would fail the
      // regular file check.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_whole(target), as_string(data));
      EXPECT_FALSE(fs::exists(*temp));
      if (before != Before::Nothing) {
        EXPECT_EQ(read_whole(other), "old content");
      }
      EXPECT_EQ(entries_with_prefix("/dev/shm", "bsdiff_" + name), std::vector<std::string>{});
      EXPECT_EQ(entries_with_prefix(dir_.path(), "bsdiff_"), std::vector<std::string>{});
    }
  }
}

TEST_F(MoveIntoPlace, CreateTempOutputAndLongTargetName) {
  // A target name at the system's limit still gets a temporary file.
  std::string full = unique_name("long");
  // Pads the name to exactly 255 bytes. Putting "bsdiff_" before the whole name would give 262,
  // over the limit, so a named temporary file cannot carry all of it.
  full += std::string(255 - full.size(), 'L');
  const std::string target = dir_ / full;
  auto resolved = OutputTarget::resolve(target);
  ASSERT_TRUE(resolved) << resolved.error().text();
  auto staged = StagedOutput::create(*resolved);
  ASSERT_TRUE(staged) << staged.error().text();
  // Unnamed where /dev/shm allows it, else named there.
  if (!staged->path().empty()) {
    EXPECT_EQ(staged->path().rfind("/dev/shm/bsdiff_", 0), 0u);
  }
  ASSERT_TRUE(staged->writer().write_all(pattern_bytes(100)));
  ASSERT_TRUE(staged->move_into_place(target));
  EXPECT_EQ(read_whole(target), as_string(pattern_bytes(100)));
  // A temporary name could hold only part of the target's, so searching for all 255 characters
  // would never match. The first 200 are used instead.
  expect_no_temporaries(full.substr(0, 200));
}

TEST_F(MoveIntoPlace, FailedMoveLeavesTargetAsItWas) {
  const std::string adir = dir_ / unique_name("adir");
  fs::create_directory(adir);
  write_whole(adir + "/inside", "x");
  struct Case {
    const char* name;
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"directory missing", dir_ / ("missing/" + unique_name("out")),
       "No such file or directory (os error 2)"},
      {"target is a directory", adir, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Choosing the temporary path succeeds even for a target that cannot be written. The failure
    // is expected from the move alone.
    auto temp = temp_output_path(c.target);
    ASSERT_TRUE(temp);
    {
      auto staged = write_output(*temp, pattern_bytes(200000));
      ASSERT_TRUE(staged);
      auto moved = staged->move_into_place(c.target);
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().text(), c.error);
      EXPECT_TRUE(fs::exists(*temp)) << "kept until the staged output is released";
    }
    // Leaving the block above destroyed the staged output, and that is what removes the file, not
    // the failed move.
    EXPECT_FALSE(fs::exists(*temp));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(read_whole(adir + "/inside"), "x");
    // `adir` is searched as well, since a move onto a directory could leave its temporary file
    // inside it.
    expect_no_temporaries(fs::path(c.target).filename().string(), adir);
  }
}

TEST_F(MoveIntoPlace, FailedWriteLeavesTargetAsItWas) {
  const std::string name = unique_name("fail");
  const std::string target = dir_ / name;
  write_whole(target, "old content");
  auto temp = temp_output_path(target);
  ASSERT_TRUE(temp);
  {
    FakeSystem full;
    // The first write takes 100000 of the 300000 bytes and the next fails, so write_all must carry
    // on after a short write and then report the error.
    full.script = {{0, 100000}, {ENOSPC}};
    auto staged = StagedOutput::create_at(*temp, full.function());
    ASSERT_TRUE(staged);
    auto r = staged->writer().write_all(pattern_bytes(300000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No space left on device (os error 28)");
  }  // released: the file is closed, then removed
  EXPECT_FALSE(fs::exists(*temp));
  // The target is touched only by move_into_place, which is not reached here.
  EXPECT_EQ(read_whole(target), "old content");
  expect_no_temporaries(name);
}

}  // namespace
}  // namespace bindelta
