// Where a staged output is written, and how often its bytes are. An output
// bound for another file system than the temporary directory's is staged in
// the target's own directory and written once; one on the temporary
// directory's file system is staged there; where the first choice cannot
// take the file, the other directory does, and the output is copied at the
// move. Either way it arrives whole, or nothing of it stays anywhere.
//
// A table of system calls of its own counts the bytes written to each file
// system and refuses chosen calls.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/control.h"
#include "io/file_system.h"
#include "io/output.h"
#include "support/files.h"
#include "support/random.h"

namespace bindelta {
namespace {

using testing_support::entries;

namespace fs = std::filesystem;

// What the table does and saw.
struct Recording {
  int refuse_unnamed = 0;       // errno of every O_TMPFILE open (EOPNOTSUPP: no unnamed files)
  int refuse_first_create = 0;  // errno of the first creation of a file, wherever
  int fail_first_write = 0;     // errno of the first write
  Control* stop_after_write = nullptr;  // stopped once the write numbered `stop_write` is made
  int stop_write = 0;
  int creates = 0;
  int writes = 0;
  std::map<dev_t, std::uint64_t> written = {};  // bytes, by the file system of the file
};
Recording* recording = nullptr;

int recording_openat(int dir, const char* path, int flags, mode_t mode) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  if (unnamed || (flags & O_CREAT) != 0) {
    if (recording->creates++ == 0 && recording->refuse_first_create != 0) {
      errno = recording->refuse_first_create;
      return -1;
    }
    if (unnamed && recording->refuse_unnamed != 0) {
      errno = recording->refuse_unnamed;
      return -1;
    }
  }
  return posix_file_system().openat(dir, path, flags, mode);
}

ssize_t recording_write(int fd, const void* data, std::size_t size) {
  if (recording->writes++ == 0 && recording->fail_first_write != 0) {
    errno = recording->fail_first_write;
    return -1;
  }
  const ssize_t n = posix_file_system().write(fd, data, size);
  if (recording->stop_after_write != nullptr && recording->writes == recording->stop_write) {
    recording->stop_after_write->stop();
  }
  struct stat st {};
  if (n > 0 && ::fstat(fd, &st) == 0) recording->written[st.st_dev] += static_cast<std::uint64_t>(n);
  return n;
}

// Installs the recording table for its lifetime.
class Recorder {
 public:
  explicit Recorder(Recording& into) : table_(posix_file_system()) {
    recording = &into;
    table_.openat = recording_openat;
    table_.write = recording_write;
    previous_ = install_file_system(&table_);
  }
  ~Recorder() {
    install_file_system(previous_);
    recording = nullptr;
  }

 private:
  FileSystem table_;
  const FileSystem* previous_ = nullptr;
};

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the open file `fd` is, as the system shows it ("... (deleted)" for
// an unnamed one).
std::string where(int fd) {
  char link[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

enum class Temp { OtherFileSystem, TargetsFileSystem };
enum class Staged { InTargetDir, InTempDir };

struct Case {
  const char* name;
  Temp temp;
  Recording faults;
  Staged staged;
  bool named;                      // staged under a temporary name (no unnamed files)
  std::uint64_t target_fs_writes;  // the output's size written on the target's file system, times
  std::uint64_t temp_fs_writes;    // and on the temporary directory's, when that is another one
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case> kCases = {
    {"other_fs", Temp::OtherFileSystem, {}, Staged::InTargetDir, false, 1, 0},
    {"other_fs_no_unnamed_files", Temp::OtherFileSystem, {.refuse_unnamed = EOPNOTSUPP}, Staged::InTargetDir, true, 1,
     0},
    {"same_fs", Temp::TargetsFileSystem, {}, Staged::InTempDir, false, 1, 0},
    {"same_fs_no_unnamed_files", Temp::TargetsFileSystem, {.refuse_unnamed = EOPNOTSUPP}, Staged::InTempDir, true, 1,
     0},
    // The temporary directory cannot take it, or fills up: the target's
    // directory (one file system) takes it, and a rename places it.
    {"same_fs_temp_dir_refuses", Temp::TargetsFileSystem, {.refuse_first_create = EACCES}, Staged::InTargetDir, false,
     1, 0},
    {"same_fs_temp_fs_full", Temp::TargetsFileSystem, {.fail_first_write = ENOSPC}, Staged::InTempDir, false, 1, 0},
    // The target's directory cannot take it at first: staged in the
    // temporary directory, copied at the move.
    {"other_fs_target_dir_refuses", Temp::OtherFileSystem, {.refuse_first_create = EACCES}, Staged::InTempDir, false,
     1, 1},
    // The target's file system is full at the first write: the output goes
    // on in the temporary directory, and is copied at the move.
    {"other_fs_target_fs_full", Temp::OtherFileSystem, {.fail_first_write = ENOSPC}, Staged::InTargetDir, false, 1,
     1},
};

class StagingPlace : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string templ = (fs::current_path() / "bindelta_staging_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = fs::canonical(templ);
    fs::create_directory(dir_ / "tmp");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const std::string& name : entries("/dev/shm", "bsdiff_" + name_)) fs::remove(fs::path("/dev/shm") / name, ec);
  }

  fs::path dir_;
  std::string name_ = "staging-place-" + std::to_string(::getpid());
};

TEST_P(StagingPlace, WrittenOnceWhereARenameCanPlaceIt) {
  const Case& c = GetParam();
  // The other file system is /dev/shm's; the same one, a directory beside
  // the target.
  const fs::path temp_dir = c.temp == Temp::OtherFileSystem ? fs::path("/dev/shm") : dir_ / "tmp";
  if (c.temp == Temp::OtherFileSystem && (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(dir_))) {
    GTEST_SKIP() << "needs /dev/shm, on another file system than " << dir_;
  }
  testing_support::Rng rng(5);
  const std::vector<std::uint8_t> data = testing_support::random_bytes(rng, 300 * 1000);
  const std::string expected(data.begin(), data.end());
  const fs::path staged_dir = c.staged == Staged::InTargetDir ? dir_ : temp_dir;

  for (bool move : {true, false}) {
    SCOPED_TRACE(move ? "moved into place" : "released unmoved");
    const fs::path target = dir_ / name_;
    {
      std::ofstream(target, std::ios::binary | std::ios::trunc) << "previous";
    }
    auto resolved = OutputTarget::resolve(target.string());
    ASSERT_TRUE(resolved);
    Recording seen = c.faults;
    {
      Recorder recorder(seen);
      auto staged = StagedOutput::create(*resolved, temp_dir.string());
      ASSERT_TRUE(staged) << staged.error().text();
      if (c.named) {
        EXPECT_EQ(staged->path().rfind((staged_dir / ("bsdiff_" + name_ + ".")).string(), 0), 0u) << staged->path();
        struct stat st {};
        ASSERT_EQ(::stat(staged->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      } else {
        EXPECT_EQ(staged->path(), "");
        EXPECT_EQ(where(staged->writer().fd()).rfind(staged_dir.string() + "/", 0), 0u) << where(staged->writer().fd());
      }
      ASSERT_TRUE(staged->writer().write_all(data));
      if (c.faults.fail_first_write != 0) {
        // It went on in the other directory.
        const fs::path other = c.staged == Staged::InTargetDir ? temp_dir : dir_;
        EXPECT_EQ(where(staged->writer().fd()).rfind(other.string() + "/", 0), 0u) << where(staged->writer().fd());
      }
      if (move) {
        auto moved = staged->move_into_place(*resolved);
        ASSERT_TRUE(moved) << moved.error().text();
      }
    }
    EXPECT_EQ(read_whole(target), move ? expected : "previous");
    EXPECT_EQ(entries(dir_, "bsdiff_"), std::vector<std::string>{});
    EXPECT_EQ(entries(dir_ / "tmp", ""), std::vector<std::string>{});
    EXPECT_EQ(entries("/dev/shm", "bsdiff_" + name_), std::vector<std::string>{});
    if (move) {
      const dev_t target_fs = device_of(dir_);
      EXPECT_EQ(seen.written[target_fs], c.target_fs_writes * data.size()) << "bytes written on the target's file system";
      if (c.temp == Temp::OtherFileSystem) {
        EXPECT_EQ(seen.written[device_of(temp_dir)], c.temp_fs_writes * data.size())
            << "bytes written on the temporary directory's file system";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StagingPlace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An output staged on another file system than its target's (the target's
// directory refused it at first) is copied beside the target at the move;
// a stop during that copy gives up the move, with the target as it was and
// nothing left in either directory.
TEST(StagingPlaceCopy, AStopDuringTheCopyLeavesTheTargetAsItWas) {
  if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(fs::current_path())) {
    GTEST_SKIP() << "needs /dev/shm, on another file system than " << fs::current_path();
  }
  std::string templ = (fs::current_path() / "bindelta_staging_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const std::string name = "staging-stop-" + std::to_string(::getpid());
  const fs::path target = dir / name;
  std::ofstream(target, std::ios::binary) << "previous";
  testing_support::Rng rng(9);
  const std::vector<std::uint8_t> data = testing_support::random_bytes(rng, 3 * 1024 * 1024);

  Control control;
  Recording seen;
  seen.refuse_first_create = EACCES;
  seen.stop_after_write = &control;
  {
    auto resolved = OutputTarget::resolve(target.string());
    ASSERT_TRUE(resolved);
    Recorder recorder(seen);
    auto staged = StagedOutput::create(*resolved);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(where(staged->writer().fd()).rfind("/dev/shm/", 0), 0u) << where(staged->writer().fd());
    ASSERT_TRUE(staged->writer().write_all(data));
    // The next write is the copy's first.
    seen.stop_write = seen.writes + 1;
    auto moved = staged->move_into_place(*resolved, &control);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), aborted().text());
    EXPECT_GT(seen.writes, seen.stop_write - 1) << "the copy never began";
  }
  EXPECT_EQ(read_whole(target), "previous");
  EXPECT_EQ(entries(dir, ""), std::vector<std::string>{name});
  EXPECT_EQ(entries("/dev/shm", "bsdiff_" + name), std::vector<std::string>{});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A temporary directory on the target's file system but under another mount
// of it (a bind mount): a rename cannot cross mounts, so the output is
// staged beside the target and written once, not renamed in vain and
// copied. Needs root, for a mount namespace of this test's process.
TEST(StagingPlaceMount, ABindMountOfTheTargetsFileSystemIsNotWhereItIsStaged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::string templ = (fs::current_path() / "bindelta_staging_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = fs::canonical(templ);
  fs::create_directory(dir / "real-tmp");
  fs::create_directory(dir / "tmp");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((dir / "real-tmp").c_str(), (dir / "tmp").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    GTEST_SKIP() << "cannot bind-mount in a mount namespace here: " << std::strerror(errno);
  }
  const std::string name = "staging-mount-" + std::to_string(::getpid());
  const fs::path target = dir / name;
  testing_support::Rng rng(11);
  const std::vector<std::uint8_t> data = testing_support::random_bytes(rng, 300 * 1000);
  Recording seen;
  {
    auto resolved = OutputTarget::resolve(target.string());
    ASSERT_TRUE(resolved);
    Recorder recorder(seen);
    auto staged = StagedOutput::create(*resolved, (dir / "tmp").string());
    ASSERT_TRUE(staged) << staged.error().text();
    const std::string at = where(staged->writer().fd());
    EXPECT_EQ(at.rfind(dir.string() + "/", 0), 0u) << at;
    EXPECT_NE(at.rfind((dir / "tmp").string() + "/", 0), 0u) << at;
    ASSERT_TRUE(staged->writer().write_all(data));
    auto moved = staged->move_into_place(*resolved);
    ASSERT_TRUE(moved) << moved.error().text();
  }
  EXPECT_EQ(read_whole(target), std::string(data.begin(), data.end()));
  EXPECT_EQ(seen.written[device_of(dir)], data.size()) << "written more than once";
  EXPECT_EQ(entries(dir / "tmp", ""), std::vector<std::string>{});
  EXPECT_EQ(entries(dir, "bsdiff_"), std::vector<std::string>{});
  ::umount2((dir / "tmp").c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace bindelta
