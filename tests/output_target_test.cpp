// Resolving the target of an output once, what may not be replaced, and the
// mode given to the file in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "io/output.h"
#include "support/output_files.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A target can fail at two points: resolve refuses what names no file or has no usable directory,
// and check refuses what is there but may not be replaced. Symbolic links pass, dangling ones too,
// unless they lead to an open descriptor, directly or through another link.
TEST(OutputTargetCheck, WhatCannotBeReplacedIsRefusedWithItsText) {
  ScratchDir dir;
  write_whole(dir / "file", "x");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The descriptor belongs to a regular file, yet its /proc path is refused, so the file's type
  // alone does not decide. It has to stay open until the cases have run, or the path would lead
  // nowhere.
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string own_fd = "/proc/self/fd/" + std::to_string(fd);
  fs::create_symlink(own_fd, dir / "stdout-like");
  // A relative link is looked up from its own directory, so this one leads to the descriptor in
  // two steps.
  fs::create_symlink("stdout-like", dir / "chained");
  fs::create_symlink(dir / "file", dir / "plain-link");
  fs::create_symlink(dir / "absent", dir / "dangling");

  struct Case {
    std::string target;
    std::string resolve_error;  // empty: resolves
    std::string check_error;    // empty: may be replaced
  };
  const std::string refused = "Path is not a file: ";
  // The last component decides: "sub/.." is refused, but "sub/../new" names a file. The text with
  // a NUL byte is given its length, 8, because it would otherwise end after "nul".
  const std::vector<Case> cases = {
      {"", "Invalid file path", ""},
      {"/", "Invalid file path", ""},
      {".", "Invalid file path", ""},
      {"./", "Invalid file path", ""},
      {dir / "sub/..", "Invalid file path", ""},
      {dir / "sub/.", "Invalid file path", ""},
      {dir / "sub/./", "Invalid file path", ""},
      {dir / "sub/.//", "Invalid file path", ""},
      {dir / "missing/out", "No such file or directory (os error 2)", ""},
      {dir / "file/out", "Not a directory (os error 20)", ""},
      {std::string("nul\0name", 8), "file name contained an unexpected NUL byte", ""},
      {dir / "new", "", ""},
      {dir / "file", "", ""},
      {dir / "plain-link", "", ""},
      {dir / "dangling", "", ""},
      {dir / "sub/../new", "", ""},
      {dir / "sub", "", "Is a directory (os error 21)"},
      {dir / "new/", "", "Not a directory (os error 20)"},
      {dir / "fifo", "", refused + (dir / "fifo")},
      {own_fd, "", refused + own_fd},
      {"/dev/fd/" + std::to_string(fd), "", refused + "/dev/fd/" + std::to_string(fd)},
      {dir / "stdout-like", "", refused + (dir / "stdout-like")},
      {dir / "chained", "", refused + (dir / "chained")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto target = OutputTarget::resolve(c.target);
    if (!c.resolve_error.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().text(), c.resolve_error);
      continue;
    }
    ASSERT_TRUE(target) << target.error().text();
    auto checked = target->check();
    if (c.check_error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.check_error);
    }
  }
  ::close(fd);
  // Refusing the target must also leave the link itself as it was.
  EXPECT_EQ(fs::read_symlink(dir / "stdout-like"), own_fd);
}

// The target holds on to the directory found by resolve, not to its path. Looking the path up
// again when moving would put the output in the new "a".
TEST(OutputTargetCheck, TheTargetsDirectoryIsTheOneResolvedFirst) {
  ScratchDir dir;
  fs::create_directory(dir / "a");
  auto target = OutputTarget::resolve(dir / "a/out");
  ASSERT_TRUE(target);
  // The directory moves away and another takes its name: the output goes
  // where the target was resolved, nothing lands in the newcomer.
  fs::rename(dir / "a", dir / "moved");
  fs::create_directory(dir / "a");
  auto staged = StagedOutput::create(*target);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_TRUE(staged->writer().write_all(pattern_bytes(1000)));
  ASSERT_TRUE(staged->move_into_place(*target));
  EXPECT_EQ(read_whole(dir / "moved/out"), as_string(pattern_bytes(1000)));
  EXPECT_TRUE(fs::is_empty(dir / "a"));
  EXPECT_EQ(entries_with_prefix(dir / "moved", "bsdiff_"), std::vector<std::string>{});
}

// The mask 077 would turn 0644 into 0600 if it were applied, so finding 0644 shows that a mode
// given explicitly is set exactly. Only kUsualMode follows the mask: 0666 without 077 is 0600.
TEST(OutputTargetCheck, ModeIsGivenExactlyAndOnlyOnceInPlace) {
  ScratchDir dir;
  UmaskOverride mask(077);
  for (int mode : {04755, 0644, 0, StagedOutput::kUsualMode}) {
    SCOPED_TRACE(mode);
    const std::string path = dir / ("out" + std::to_string(mode));
    auto target = OutputTarget::resolve(path);
    ASSERT_TRUE(target);
    // Staged in the target's directory (no usable /dev/shm), named or not.
    TmpdirOverride env(dir.path().string());
    auto staged = StagedOutput::create(*target, dir / "no-shm");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->writer().write_all(pattern_bytes(100)));
    // An unnamed temporary file has an empty path, so there is nothing to look up. A named one
    // must still be 0600 here, whatever mode it is to get in the end.
    if (!staged->path().empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(staged->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ASSERT_TRUE(staged->move_into_place(*target, nullptr, mode));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 keeps the set-user-ID bit of 04755 in the comparison. Reading the mode needs
    // no permission on the file itself, so mode 0 can be checked as well.
    EXPECT_EQ(st.st_mode & 07777, mode == StagedOutput::kUsualMode ? 0600u : static_cast<unsigned>(mode));
  }
  EXPECT_EQ(entries_with_prefix(dir.path(), "bsdiff_"), std::vector<std::string>{});
}

}  // namespace
}  // namespace bindelta
