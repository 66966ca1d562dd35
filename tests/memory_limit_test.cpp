// The memory limit: where the system's bound is read from (a scratch tree
// laid out like /proc and /sys), and the diff, patch and verification that
// fail at once, writing nothing, when their need passes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "io/format2_file.h"
#include "io/memory_limit.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Gives each test a directory of its own, named from the process id and the test's name, so tests
// run at once by separate processes do not meet. The names passed to write and path are relative
// to it, and TearDown removes it with its content.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("bindelta-memlimit-" + std::to_string(::getpid()) + "-" + test->name());
    // A run that was killed before TearDown may have left this directory behind, and process ids
    // are reused. Stale files in it would be read as part of the scratch tree.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the missing parent directories first, so a caller can name something as deep as
  // proc/self/cgroup straight away. A file already there is replaced. The stream is a temporary
  // that closes at the end of its statement, so the bytes are in the file before the code under
  // test reads it.
  void write(const std::string& relative, const std::string& data) const {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string path(const std::string& relative) const { return dir_ / relative; }

  fs::path dir_;
};

using SystemLimit = ScratchDir;

// One layout of the tree and the bound expected from it. With a null source the loop checks only
// that nothing is refused, so bytes is not compared then.
struct LimitCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative to the fake root
  std::optional<std::uint64_t> address_space;
  std::uint64_t bytes;
  const char* source;  // null: no bound
};

// Both the number and the name of the source it came from are compared. The smallest bound wins:
// 8000000 kB available is 8192000000 bytes, so a group limit of 1073741824 replaces it, and so
// does an address space of 64 MiB, which is 67108864 bytes.
TEST_F(SystemLimit, TheLeastBoundOfEverySourceHolds) {
  // MemTotal and MemFree are there to be passed over. MemFree would come to 102400000 bytes, below
  // the group limits set beside this text, so taking it by mistake would change those results.
  const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:          100000 kB\nMemAvailable:    8000000 kB\n";
  // A group's parents count too: the child's "max" is no bound, so the parent's 536870912 holds.
  // In the v1 case the controller has to be found inside the list "cpu,memory", and the huge
  // number at the root loses to 268435456. For "/../outside" the planted limit of 1 byte must not
  // be picked up. Text without a number, such as "lots" or an empty line, bounds nothing; reading
  // it as zero would refuse everything.
  const LimitCase cases[] = {
      {"nothing to read", {}, std::nullopt, UINT64_MAX, nullptr},
      {"available memory alone", {{"proc/meminfo", meminfo}}, std::nullopt, 8000000 * 1024ull, "MemAvailable"},
      {"v2 group below the available memory",
       {{"proc/meminfo", meminfo}, {"proc/self/cgroup", "0::/app/job\n"}, {"sys/fs/cgroup/app/job/memory.max", "1073741824\n"}},
       std::nullopt, 1073741824, "memory.max"},
      {"v2 parent tighter than its child",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/app/job\n"},
        {"sys/fs/cgroup/app/job/memory.max", "max\n"},
        {"sys/fs/cgroup/app/memory.max", "536870912\n"}},
       std::nullopt, 536870912, "memory.max"},
      {"v2 without a limit",
       {{"proc/meminfo", meminfo}, {"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/memory.max", "max\n"}},
       std::nullopt, 8000000 * 1024ull, "MemAvailable"},
      {"v2 beside v1, at unified",
       {{"proc/self/cgroup", "1:name=systemd:/\n0::/svc\n"}, {"sys/fs/cgroup/unified/svc/memory.max", "300000000\n"}},
       std::nullopt, 300000000, "memory.max"},
      {"v1 memory controller among others",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "5:devices:/\n4:cpu,memory:/box\n0::/\n"},
        {"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "268435456\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt, 268435456, "memory.limit_in_bytes"},
      {"a group outside the namespace reads the mount's own",
       {{"proc/self/cgroup", "0::/../outside\n"}, {"sys/fs/cgroup/memory.max", "200000000\n"},
        {"sys/fs/cgroup/outside/memory.max", "1\n"}},
       std::nullopt, 200000000, "memory.max"},
      {"address space tightest", {{"proc/meminfo", meminfo}}, 64 * kMiB, 64 * kMiB, "RLIMIT_AS"},
      {"unreadable numbers bound nothing",
       {{"proc/meminfo", "MemAvailable: lots\n"}, {"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "\n"}},
       std::nullopt, UINT64_MAX, nullptr},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / "root";
    // The tree is rebuilt for each case. A memory.max left over from an earlier case could
    // otherwise bound a later one that has the same group path.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [relative, text] : c.files) write("root/" + relative, text);
    // No address-space limit (UINT64_MAX is none) unless the case gives one.
    const MemorySources sources{root, c.address_space.value_or(UINT64_MAX)};
    const MemoryLimit limit = system_memory_limit(sources);
    if (c.source == nullptr) {
      EXPECT_EQ(limit.source, nullptr);
      // Without a bound even the largest possible need must pass.
      EXPECT_TRUE(limit.allows(UINT64_MAX));
      continue;
    }
    EXPECT_EQ(limit.bytes, c.bytes);
    ASSERT_NE(limit.source, nullptr);
    EXPECT_STREQ(limit.source, c.source);
  }
}

// The sources hold an address space of 1 byte, far tighter than 12345. Getting 12345 back shows
// that the caller's number is taken as it is, not as one more candidate for the minimum.
TEST(MemoryLimitOption, TheCallersLimitReplacesTheSystems) {
  const MemoryLimit limit = effective_memory_limit(12345, MemorySources{"/nonexistent", 1});
  EXPECT_EQ(limit.bytes, 12345u);
  EXPECT_STREQ(limit.source, "memoryLimit");
}

// A 1 MiB old file and a new one with a few edits: its diff needs a few MiB.
class LimitedOperations : public ScratchDir {
 protected:
  void SetUp() override {
    // The base has to run first, because write needs dir_ to be set.
    ScratchDir::SetUp();
    std::string old_data(kMiB, '\0');
    // A fixed seed gives the same data on each run, so a failure can be repeated. The top byte of
    // the state is used because the low bits of such a generator repeat after short periods.
    std::uint32_t state = 12345;
    for (char& c : old_data) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>(state >> 24);
    }
    std::string new_data = old_data;
    // Changes one byte at 1000, 71000 and so on up to 981000, 15 in all. An XOR with a nonzero
    // value can't leave a byte as it was, so each of these is a real difference, and both files
    // stay 1 MiB long.
    for (std::size_t at = 1000; at < new_data.size(); at += 70000) new_data[at] ^= 0x5a;
    write("old", old_data);
    write("new", new_data);
  }
};

// Tests both sides of the bound for each format: one byte less than the computed need is refused,
// the need itself is enough. The limit is therefore inclusive.
TEST_F(LimitedOperations, ADiffOverTheLimitFailsBeforeTheIndexAndWritesNothing) {
  for (const int format : {kFormat1, kFormat2}) {
    SCOPED_TRACE(format);
    const std::uint64_t need = diff_memory_need(kMiB, kMiB, format);
    DiffOptions options;
    options.format = format;
    options.memory_limit = need - 1;
    auto diffed = diff_files(path("old"), path("new"), path("patch"), options);
    ASSERT_FALSE(diffed);
    EXPECT_EQ(diffed.error().fault(), Fault::OutOfMemory);
    // The whole text is compared, so it pins the need, the allowance and the name of the option
    // that set it. The path reported is that of the old file.
    EXPECT_EQ(diffed.error().text(), "not enough memory to diff " + path("old") + ": about " + std::to_string(need) +
                                         " bytes needed, " + std::to_string(need - 1) + " allowed (memoryLimit)");
    EXPECT_EQ(diffed.error().path(), path("old"));
    EXPECT_FALSE(fs::exists(path("patch")));

    options.memory_limit = need;
    ASSERT_TRUE(diff_files(path("old"), path("new"), path("patch"), options));
    // Without this the check that no patch exists would fail in the next round, on the file left
    // by this one.
    fs::remove(path("patch"));
  }
}

// No memory_limit is set here, so the bound has to come from the scratch tree: 2048 kB is 2097152
// bytes, too little to diff two files of 1 MiB each.
TEST_F(LimitedOperations, TheSystemsBoundHoldsWithoutAnOption) {
  write("root/proc/meminfo", "MemAvailable:       2048 kB\n");
  DiffOptions options;
  // UINT64_MAX stands for no address-space limit, which leaves MemAvailable as the only bound.
  options.memory_sources = MemorySources{path("root"), UINT64_MAX};
  auto diffed = diff_files(path("old"), path("new"), path("patch"), options);
  ASSERT_FALSE(diffed);
  // Only the end of the text is matched, from the comma on, so the test does not depend on the
  // exact need.
  EXPECT_NE(diffed.error().text().find(", 2097152 allowed (MemAvailable)"), std::string::npos) << diffed.error().text();
  EXPECT_FALSE(fs::exists(path("patch")));
}

// Files larger than the whole working set: a patch and a verification hold
// kApplyMemory whatever the sizes, and the old file besides only for a
// second-format patch whose extra bytes' frame refers to it.
TEST_F(LimitedOperations, PatchAndVerifyHoldAFixedWorkingSetWhateverTheSizes) {
  const std::size_t size = 20 * kMiB;
  std::string old_data(size, '\0');
  std::uint32_t state = 777;
  // Fills one byte in 64 and leaves the rest zero, which gives the 20 MiB some content without
  // generating each byte.
  for (std::size_t at = 0; at < size; at += 64) {
    state = state * 1103515245 + 12345;
    old_data[at] = static_cast<char>(state >> 24);
  }
  std::string new_data = old_data;
  // Three bytes replace three bytes, so the size stays the same. The 14 edits run from 5000 to
  // 19505000.
  for (std::size_t at = 5000; at < size; at += 1500000) new_data.replace(at, 3, "new");
  write("big.old", old_data);
  write("big.new", new_data);
  for (const int format : {kFormat1, kFormat2}) {
    SCOPED_TRACE(format);
    DiffOptions diff_options;
    diff_options.format = format;
    ASSERT_TRUE(diff_files(path("big.old"), path("big.new"), path("patch"), diff_options));
    std::uint64_t need = kApplyMemory;
    if (format == kFormat2) {
      std::ifstream in(path("patch"), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto header = read_format2_header(ByteSpan(bytes));
      ASSERT_TRUE(header);
      // Whether the frame refers to the old file is settled when the patch is made, so the test
      // reads it from the header instead of assuming it. If it does, the need grows by the whole
      // old file, 20971520 bytes.
      if (header->extra_prefix) need += size;
    }
    for (const bool verify : {false, true}) {
      SCOPED_TRACE(verify ? "verify" : "patch");
      PatchOptions options;
      options.memory_limit = need - 1;
      const std::string text = std::string(verify ? "not enough memory to verify " : "not enough memory to patch ") +
                               path("big.old") + ": about " + std::to_string(need) + " bytes needed, " +
                               std::to_string(need - 1) + " allowed (memoryLimit)";
      // Verification yields a result holding a bool and patching one holding nothing. Taking out
      // the error and wrapping it again gives both arms of the conditional the same type.
      IoResult<> failed = verify ? IoResult<>(verify_patch_files(path("big.old"), path("big.new"), path("patch"),
                                                                 options).error())
                                 : patch_files(path("big.old"), path("out"), path("patch"), options);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().fault(), Fault::OutOfMemory);
      EXPECT_EQ(failed.error().text(), text);
      EXPECT_FALSE(fs::exists(path("out")));
      options.memory_limit = need;
      if (verify) {
        auto verified = verify_patch_files(path("big.old"), path("big.new"), path("patch"), options);
        ASSERT_TRUE(verified) << verified.error().text();
        // The result itself only says that the verification could be carried out. The bool inside
        // it says whether the patch leads from the old file to the new one.
        EXPECT_TRUE(*verified);
      } else {
        auto patched = patch_files(path("big.old"), path("out"), path("patch"), options);
        ASSERT_TRUE(patched) << patched.error().text();
        std::ifstream out(path("out"), std::ios::binary);
        const std::string rebuilt((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 20 MiB.
        EXPECT_TRUE(rebuilt == new_data);
        // The verification round that follows expects no "out" to exist.
        fs::remove(path("out"));
      }
    }
    fs::remove(path("patch"));
  }
}

// A format-2 patch whose extra bytes' frame refers to the old file needs
// that file whole, which the limit refuses; but a patch that fails its
// check is damaged first, whatever the limit (the check is taken beside
// the rest of the reading).
TEST_F(LimitedOperations, APrefixPatchThatFailsItsCheckIsDamagedBeforeTheLimitIsTold) {
  Format2Header header;
  header.extra_prefix = true;
  // The size has to agree with the file "old" that SetUp wrote, since that file is what the patch
  // is applied to.
  header.old_size = kMiB;
  header.new_size = 5;
  header.raw_size = {1, 1, 1, 0, 0, 5};
  // One entry of 5 extra bytes, stored; the extra bytes' frame is not
  // looked at before the limit is.
  std::array<std::vector<std::uint8_t>, kFormat2Streams> frames = {
      std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>{5}, std::vector<std::uint8_t>{0}, {}, {},
      std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}};
  auto good = assemble_format2_file(header, frames);
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> bad = *good;
  // One flipped bit in the last byte is enough to make the check fail, while the header and its
  // claims stay the same.
  bad.back() ^= 1;
  PatchOptions options;
  // Enough for the fixed working set but short by the 1 MiB old file, so the intact patch is
  // refused. The damaged one asks for just as much and must still be reported as invalid data.
  options.memory_limit = kApplyMemory;
  const std::string refused = "not enough memory to patch " + path("old") + ": about " +
                              std::to_string(kApplyMemory + kMiB) + " bytes needed, " +
                              std::to_string(kApplyMemory) + " allowed (memoryLimit)";
  // Iterating over pointers lets the address tell below which of the two patches is in use.
  for (const auto* bytes : {&*good, &bad}) {
    write("prefix.patch", std::string(bytes->begin(), bytes->end()));
    IoResult<> patched = patch_files(path("old"), path("out"), path("prefix.patch"), options);
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().text(), bytes == &bad ? std::string("invalid data") : refused);
    IoResult<bool> verified = verify_patch_files(path("old"), path("new"), path("prefix.patch"), options);
    ASSERT_FALSE(verified);
    // The first 27 characters are "not enough memory to patch ", so the cut leaves the path and
    // the numbers, which are the same for both operations.
    EXPECT_EQ(verified.error().text(), bytes == &bad ? std::string("invalid data")
                                                     : "not enough memory to verify " + refused.substr(27));
    EXPECT_FALSE(fs::exists(path("out")));
  }
}

}  // namespace
}  // namespace bindelta
