// The output size cap of patch and verify: a patch that would rebuild more
// than the cap fails as soon as an entry says so, writes nothing, and the
// output buffer never grows past the cap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"
#include "patch/apply_patch.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;

class PatchLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bindelta-limits-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A small patch that rebuilds 8 MiB of zeros from an empty old file.
    write(old_path(), std::string());
    write(new_path(), std::string(8 << 20, '\0'));
    ASSERT_TRUE(diff_files(old_path(), new_path(), patch_path()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string old_path() const { return dir_ / "old"; }
  std::string new_path() const { return dir_ / "new"; }
  std::string patch_path() const { return dir_ / "patch"; }
  std::string out_path() const { return dir_ / "out"; }

  fs::path dir_;
};

TEST_F(PatchLimits, APatchOverTheCapFailsAndWritesNothing) {
  ASSERT_LT(fs::file_size(patch_path()), 4096u);
  const std::string text = "the patch gives more than the maximum output size of 1048576 bytes";
  auto patched = patch_files(old_path(), out_path(), patch_path(), PatchOptions{1 << 20});
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().text(), text);
  EXPECT_EQ(patched.error().path(), patch_path());
  EXPECT_FALSE(patched.error().corrupt());
  EXPECT_FALSE(fs::exists(out_path()));
  auto verified = verify_patch_files(old_path(), new_path(), patch_path(), PatchOptions{1 << 20});
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), text);
}

TEST_F(PatchLimits, OutputOfExactlyTheCapIsAllowed) {
  const std::uint64_t size = 8 << 20;
  ASSERT_TRUE(patch_files(old_path(), out_path(), patch_path(), PatchOptions{size}));
  EXPECT_EQ(fs::file_size(out_path()), size);
  auto verified = verify_patch_files(old_path(), new_path(), patch_path(), PatchOptions{size});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  EXPECT_FALSE(patch_files(old_path(), out_path(), patch_path(), PatchOptions{size - 1}));
}

// A source of hand-made stream bytes.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read(MutableByteSpan dst) override {
    const std::size_t n = std::min(dst.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, dst.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> extra_entry(std::uint64_t extra_len, std::size_t bytes_given) {
  std::vector<std::uint8_t> out(24, 0);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(extra_len >> (8 * i));
  out.resize(24 + bytes_given, 0x33);
  return out;
}

TEST(ApplyPatchCap, AnEntryClaimingTooMuchFailsBeforeItsBytesAreRead) {
  // The entry claims 1 GiB and brings 10 bytes: the cap fails it at once,
  // before the stream's end would.
  MemorySource source(extra_entry(std::uint64_t{1} << 30, 10));
  ByteBuffer output;
  auto applied = apply_patch({}, source, output, 1000);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), output_too_large(1000).text());
  EXPECT_EQ(output.capacity(), 0u);
}

TEST(ApplyPatchCap, TheBufferNeverGrowsPastTheCap) {
  const std::uint64_t cap = 300000;
  MemorySource source(extra_entry(cap, cap));
  ByteBuffer output;
  ASSERT_TRUE(apply_patch({}, source, output, cap));
  EXPECT_EQ(output.size(), cap);
  EXPECT_EQ(output.capacity(), cap);
}

// A header whose diff or extra length has its sign bit set is damage, not a
// claim of size: under any cap it fails as "invalid data", as the stream's
// end or its overflow check would report it without one.
TEST(ApplyPatchCap, ANegativeLengthIsDamageNotOverTheCap) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::uint64_t diff_len;
    std::uint64_t extra_len;
  };
  const Case cases[] = {
      {"extra -0", 0, kSign},
      {"extra -5", 0, kSign | 5},
      {"extra -(2^63-1)", 0, UINT64_MAX},
      {"diff -0", kSign, 0},
      {"diff -1", kSign | 1, 3},
      {"both negative (the sum overflows)", kSign | 1, kSign | 1},
  };
  for (const Case& c : cases) {
    for (std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1000}, kSign - 1}) {
      SCOPED_TRACE(std::string(c.name) + ", cap " + std::to_string(cap));
      std::vector<std::uint8_t> stream(24 + 16, 0);
      for (int i = 0; i < 8; ++i) {
        stream[i] = static_cast<std::uint8_t>(c.diff_len >> (8 * i));
        stream[8 + i] = static_cast<std::uint8_t>(c.extra_len >> (8 * i));
      }
      const std::vector<std::uint8_t> old_data(64, 0x11);
      MemorySource applying(stream);
      ByteBuffer output;
      auto applied = apply_patch(old_data, applying, output, cap);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(applied.error().text(), "invalid data");
      MemorySource comparing(stream);
      auto compared = patch_matches(old_data, comparing, {}, cap);
      ASSERT_FALSE(compared);
      EXPECT_EQ(compared.error().text(), "invalid data");
    }
  }
}

}  // namespace
}  // namespace bindelta
