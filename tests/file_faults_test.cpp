// The faults of the file and output layers, injected through the file-system
// table so that they need no privileges and no special file systems: each
// row fails one call of a real operation and checks the text it reports,
// that the target keeps its content and its inode, and that no temporary
// file is left behind, in the target's directory or in /dev/shm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"
#include "support/fault_file_system.h"
#include "support/files.h"
#include "support/random.h"

namespace bindelta::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrevious = "previous content\n";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

enum class Op { Diff, Patch, Verify };

// The fault of a row: `call` fails with `error`, the `nth` time it is made
// about `path`, and `times` times from there (-1: always).
Fault fail(Call call, int error, std::string path = {}, int nth = 1, int times = 1) {
  return Fault{call, error, std::move(path), nth, times};
}

struct Row {
  const char* what;
  Op op;
  Fault fault;
  const char* text;  // nullptr: the operation succeeds all the same; "{dir}" stands for the scratch directory
  // A fault that also holds, the first time that it matches: a failed
  // first creation sends the output to the other staging directory.
  std::optional<Fault> also = std::nullopt;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

// A scratch directory (under $TMPDIR or /tmp, so that any user can run
// this) with an old and a new file, the patch between them, and a target
// that holds earlier content.
class FileFaults : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bindelta_faults_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // 300 KiB, so that the new file takes several writes of the output
    // buffer; the new one differs in a few places.
    Rng rng(29);
    std::string old_text(300 * 1024, '\0');
    for (char& c : old_text) c = static_cast<char>('a' + rng.below(4));
    std::string new_text = old_text;
    for (std::size_t at = 1000; at < new_text.size(); at += 40000) new_text[at] = 'z';
    write_text(dir_ / "old", old_text);
    write_text(dir_ / "new", new_text);
    ASSERT_TRUE(diff_files((dir_ / "old").string(), (dir_ / "new").string(), (dir_ / "patch").string()));
    expected_new_ = new_text;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::string expected_new_;
};

TEST_P(FileFaults, ReportsTheTextAndLeavesNothingBehind) {
  const Row& row = GetParam();
  // A row that succeeds moves the output out of a full /dev/shm; where
  // /dev/shm exists but cannot be written, the output never goes there.
  if (row.text == nullptr && ::access("/dev/shm", W_OK) != 0 && errno != ENOENT) {
    GTEST_SKIP() << "/dev/shm cannot be written";
  }
  // A name of this run alone, so that /dev/shm is looked at for our files only.
  const std::string target_name = "target" + std::to_string(::getpid());
  const fs::path target = dir_ / target_name;
  write_text(target, kPrevious);
  const ino_t inode = inode_of(target);

  const std::string old_path = (dir_ / "old").string();
  std::string text;
  bool ok = false;
  int failed = 0;
  int also_failed = 0;
  {
    std::vector<Fault> faults{row.fault};
    if (row.also) faults.push_back(*row.also);
    InjectedFault injected(faults);
    if (row.op == Op::Diff) {
      auto done = diff_files(old_path, (dir_ / "new").string(), target.string());
      ok = bool(done);
      if (!done) text = done.error().text();
    } else if (row.op == Op::Patch) {
      auto done = patch_files(old_path, target.string(), (dir_ / "patch").string());
      ok = bool(done);
      if (!done) text = done.error().text();
    } else {
      auto done = verify_patch_files(old_path, (dir_ / "new").string(), (dir_ / "patch").string());
      ok = done && *done;
      if (!done) text = done.error().text();
    }
    failed = injected.failed(0);
    also_failed = injected.failed(1);
  }

  EXPECT_GE(failed, 1) << "the fault was never reached";
  if (row.also) EXPECT_GE(also_failed, 1) << "the other fault was never reached";
  if (row.text == nullptr) {
    EXPECT_TRUE(ok) << text;
    if (row.op == Op::Patch) {
      EXPECT_TRUE(read_text(target) == expected_new_) << "the target does not hold the new file";
    } else if (row.op == Op::Diff) {
      auto verified = verify_patch_files(old_path, (dir_ / "new").string(), target.string());
      EXPECT_TRUE(verified && *verified) << "the target does not hold the patch";
    }
  } else {
    EXPECT_FALSE(ok);
    std::string expected = row.text;
    if (const std::size_t at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir_.string());
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(read_text(target) == kPrevious) << "the target changed";
    EXPECT_EQ(inode_of(target), inode);
  }
  EXPECT_EQ(entries(dir_, "bsdiff_"), std::vector<std::string>{});
  EXPECT_EQ(entries("/dev/shm", "bsdiff_" + target_name), std::vector<std::string>{});
  EXPECT_EQ(entries(dir_, "").size(), 4u) << "old, new, patch and the target, nothing more";
}

constexpr const char* kNoSpace = "No space left on device (os error 28)";
constexpr const char* kIo = "Input/output error (os error 5)";
constexpr const char* kAccess = "Permission denied (os error 13)";
constexpr const char* kCrossDevice = "Invalid cross-device link (os error 18)";

const Row kRows[] = {
    // Reading the inputs.
    {"diff_old_open", Op::Diff, fail(Call::Open, EACCES, "/old"), kAccess},
    {"diff_old_stat", Op::Diff, fail(Call::Stat, EIO, "/old"), "Old file not found: {dir}/old"},
    {"diff_old_read", Op::Diff, fail(Call::Read, EIO, "/old"), kIo},
    {"diff_new_read", Op::Diff, fail(Call::Read, EIO, "/new"), kIo},
    {"patch_old_open", Op::Patch, fail(Call::Open, EACCES, "/old"), kAccess},
    {"patch_old_read", Op::Patch, fail(Call::Read, EIO, "/old"), kIo},
    {"patch_patch_open", Op::Patch, fail(Call::Open, EACCES, "/patch"), kAccess},
    {"patch_patch_read", Op::Patch, fail(Call::Read, EIO, "/patch"), kIo},
    {"patch_patch_stat", Op::Patch, fail(Call::Stat, EIO, "/patch"), "Patch file not found: {dir}/patch"},
    {"diff_new_stamp", Op::Diff, fail(Call::Stat, EIO, "/new", 2), kIo},
    {"patch_old_stamp", Op::Patch, fail(Call::Stat, EIO, "/old", 2), kIo},
    {"verify_old_read", Op::Verify, fail(Call::Read, EIO, "/old"), kIo},
    {"verify_new_open", Op::Verify, fail(Call::Open, EACCES, "/new"), kAccess},
    {"verify_patch_read", Op::Verify, fail(Call::Read, EIO, "/patch"), kIo},
    // Creating the temporary file: where the first staging directory (the
    // target's, when /dev/shm is another file system) cannot take it, the
    // other does; where nothing can, the system's text.
    {"diff_create_once", Op::Diff, fail(Call::Create, EACCES), nullptr},
    {"patch_create_once", Op::Patch, fail(Call::Create, EROFS), nullptr},
    {"diff_create", Op::Diff, fail(Call::Create, EACCES, "", 1, -1), kAccess},
    {"patch_create", Op::Patch, fail(Call::Create, ENOSPC, "", 1, -1), kNoSpace},
    // Writing the output: a full file system moves the output to the other
    // staging directory; a file system full everywhere, a failing write and
    // a write that accepts nothing are reported.
    {"diff_write_full_once", Op::Diff, fail(Call::Write, ENOSPC), nullptr},
    {"patch_write_full_once", Op::Patch, fail(Call::Write, ENOSPC), nullptr},
    {"diff_write_full", Op::Diff, fail(Call::Write, ENOSPC, "", 1, -1), kNoSpace},
    {"patch_write_full", Op::Patch, fail(Call::Write, ENOSPC, "", 1, -1), kNoSpace},
    // The copy into the target's directory of an output staged on another
    // file system (after the target's directory refused the first
    // creation) fails as a write does.
    {"patch_write_full_later", Op::Patch, fail(Call::Write, ENOSPC, "", 3, -1), kNoSpace, fail(Call::Create, EACCES)},
    {"diff_write_eio", Op::Diff, fail(Call::Write, EIO), kIo},
    {"patch_write_eio", Op::Patch, fail(Call::Write, EIO, "", 2), kIo, fail(Call::Create, EACCES)},
    {"diff_write_zero", Op::Diff, fail(Call::Write, 0), "failed to write the buffered data"},
    {"patch_write_zero", Op::Patch, fail(Call::Write, 0), "failed to write whole buffer"},
    // Putting it in place: the link that names the unnamed file, the
    // rename onto the target, the final mode.
    {"diff_link", Op::Diff, fail(Call::Link, EACCES, "", 1, -1), kAccess},
    {"patch_link", Op::Patch, fail(Call::Link, EACCES, "", 1, -1), kAccess},
    {"diff_rename_exdev", Op::Diff, fail(Call::Rename, EXDEV, "", 1, -1), kCrossDevice},
    {"patch_rename_exdev", Op::Patch, fail(Call::Rename, EXDEV, "", 1, -1), kCrossDevice},
    {"diff_rename_eacces", Op::Diff, fail(Call::Rename, EACCES), kAccess},
    {"patch_rename_eacces", Op::Patch, fail(Call::Rename, EACCES), kAccess},
    {"patch_chmod", Op::Patch, fail(Call::Chmod, EPERM), "Operation not permitted (os error 1)"},
};

INSTANTIATE_TEST_SUITE_P(Table, FileFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace bindelta::testing_support
