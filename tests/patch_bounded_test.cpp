// Patching files whose offsets pass 4 GiB, in bounded memory, and a patch
// read once from a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "io/container.h"
#include "io/file.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"
#include "support/streams.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::put_entry;
using testing_support::VectorSink;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

class PatchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("bindelta-bounded-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ / name; }
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

// An old file that is sparse but for `data` at `at`, past 4 GiB, and a
// patch that copies from there (a diff run of zeros) between extra bytes:
// a patch and a verification within a limit far below the old file's size.
TEST_F(PatchFiles, OffsetsPastFourGiBInSparseFilesWithinASmallLimit) {
  const std::uint64_t at = 4 * kGiB + 12345;
  std::string data(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  {
    const std::string old_path = path("old");
    std::ofstream(old_path, std::ios::binary).close();
    fs::resize_file(old_path, at + data.size() + kMiB);
    std::fstream old(old_path, std::ios::binary | std::ios::in | std::ios::out);
    old.seekp(static_cast<std::streamoff>(at));
    old.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  Bytes stream;
  const Bytes head = {'h', 'e', 'a', 'd'};
  put_entry(stream, 0, head.size(), static_cast<std::int64_t>(at), head);
  put_entry(stream, data.size(), 0, -static_cast<std::int64_t>(data.size() / 2), Bytes(data.size(), 0));
  // Back into the middle of what was copied, and a run that ends at the
  // file's end.
  put_entry(stream, data.size() / 2 + kMiB, 0, 0, Bytes(data.size() / 2 + kMiB, 0));
  VectorSink compressed;
  {
    auto encoder = create_encoder(compressed);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->write_all(stream));
    ASSERT_TRUE(finish_encoder(std::move(*encoder)));
  }
  const Bytes patch = compressed.stream();
  write("patch", std::string(patch.begin(), patch.end()));
  const std::string expected = "head" + data + data.substr(data.size() - data.size() / 2) + std::string(kMiB, '\0');
  write("new", expected);

  PatchOptions options;
  options.memory_limit = 64 * kMiB;
  auto patched = patch_files(path("old"), path("out"), path("patch"), options);
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_TRUE(read("out") == expected);
  auto verified = verify_patch_files(path("old"), path("new"), path("patch"), options);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_TRUE(*verified);
}

// The old file's reader under every pattern of reads the entries make
// (runs that go on, jumps forward and back, reads across blocks, pieces of
// a block already held in part), with a cache of a few places so that
// blocks are evicted all the time: every view holds the file's bytes.
TEST_F(PatchFiles, TheFileReaderGivesTheFilesBytesWhateverTheReads) {
  const std::size_t size = 9 * FileReader::kBlock + 12345;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  write("file", data);
  auto file = open_input(path("file"));
  ASSERT_TRUE(file);
  for (const std::size_t window : {std::size_t{1}, 3 * FileReader::kBlock, 64 * FileReader::kBlock}) {
    SCOPED_TRACE(window);
    auto reader = FileReader::open(*file, path("file"), size, window);
    ASSERT_TRUE(reader);
    std::uint32_t state = 5;
    std::uint64_t position = 0;
    for (int step = 0; step < 4000; ++step) {
      state = state * 1103515245 + 12345;
      const unsigned kind = (state >> 16) % 4;
      if (kind == 0) position = (state >> 3) % size;                       // a jump anywhere
      if (kind == 1 && position > 5000) position -= (state >> 20) % 5000;  // a seek back
      const std::size_t length = 1 + (state >> 8) % (kind == 2 ? 3 * FileReader::kBlock : 3000);
      auto got = (*reader)->view(position, length);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_GE(got->size(), 1u);
      ASSERT_LE(got->size(), length);
      ASSERT_EQ(std::memcmp(got->data(), data.data() + position, got->size()), 0)
          << "step " << step << " kind " << kind << " at " << position << ", " << got->size() << " bytes";
      position = (position + got->size()) % size;  // and a run that goes on
    }
  }
  // A file cut short under the reader is a file that changed.
  auto reader = FileReader::open(*file, path("file"), size);
  ASSERT_TRUE(reader);
  fs::resize_file(path("file"), size / 2);
  auto cut = (*reader)->view(size - 10, 5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().fault(), Fault::Changed);
}

// patch_descriptor over a pipe gives what patch_files gives for the same
// patch: the output, or the failure (its text and fault; the patch's name
// where patch_files has its path).
TEST_F(PatchFiles, APatchFromAPipeGivesWhatThePatchFileGives) {
  std::string old_data(300000, '\0');
  std::uint32_t state = 99;
  for (char& c : old_data) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>((state >> 26) + 'a');
  }
  std::string new_data = old_data;
  for (std::size_t at = 100; at < new_data.size(); at += 9000) new_data.insert(at, "inserted");
  write("old", old_data);
  write("new", new_data);
  std::string other = old_data;
  other[1000] ^= 1;
  write("other", other);

  struct Case {
    const char* name;
    int format;
    bool header;
  };
  for (const Case c : {Case{"format 1", kFormat1, false}, Case{"format 1 with a header", kFormat1, true},
                       Case{"format 2", kFormat2, false}}) {
    SCOPED_TRACE(c.name);
    DiffOptions diff_options;
    diff_options.format = c.format;
    diff_options.header = c.header;
    ASSERT_TRUE(diff_files(path("old"), path("new"), path("patch"), diff_options));
    const std::string whole = read("patch");
    write("cut", whole.substr(0, whole.size() - 7));

    struct Run {
      const char* old_name;
      const char* patch_name;
    };
    for (const Run run : {Run{"old", "patch"}, Run{"other", "patch"}, Run{"old", "cut"}}) {
      SCOPED_TRACE(std::string(run.old_name) + " + " + run.patch_name);
      fs::remove(path("by-file"));
      fs::remove(path("by-pipe"));
      auto by_file = patch_files(path(run.old_name), path("by-file"), path(run.patch_name));

      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      FileHandle reading(ends[0]);
      const std::string bytes = read(run.patch_name);
      std::thread writer([fd = ends[1], &bytes] {
        for (std::size_t done = 0; done < bytes.size();) {
          // Small writes, so that the reader meets short reads.
          const ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(4093, bytes.size() - done));
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      });
      auto by_pipe = patch_descriptor(path(run.old_name), path("by-pipe"), std::move(reading), "the patch", {});
      writer.join();

      ASSERT_EQ(static_cast<bool>(by_file), static_cast<bool>(by_pipe));
      if (by_file) {
        // Without a header a wrong old file goes unnoticed, alike.
        EXPECT_TRUE(read("by-pipe") == read("by-file"));
        if (std::string(run.old_name) == "old") EXPECT_TRUE(read("by-pipe") == new_data);
      } else {
        EXPECT_EQ(by_pipe.error().text(), by_file.error().text());
        EXPECT_EQ(by_pipe.error().fault(), by_file.error().fault());
        const std::string file_named = by_file.error().path();
        EXPECT_EQ(by_pipe.error().path(), file_named == path(run.patch_name) ? "the patch" : file_named);
        EXPECT_FALSE(fs::exists(path("by-pipe")));
      }
    }
  }
}

}  // namespace
}  // namespace bindelta
