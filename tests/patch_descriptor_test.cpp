// patch_descriptor over the channel a patch arrives on (ops/patch_channel.h):
// a patch of either format written in pieces of any size rebuilds what
// patch_files does, a stream that ends early fails as the truncated patch
// file does and writes nothing, and a stopped operation that waits for
// bytes that never come is let go by wake_reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/control.h"
#include "ops/diff_files.h"
#include "ops/patch_channel.h"
#include "ops/patch_files.h"
#include "support/random.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// Writes into the socket `writer` without a SIGPIPE when nobody reads.
ssize_t put(const FileHandle& writer, const std::uint8_t* data, std::size_t size) {
  return ::send(writer.get(), data, size, MSG_NOSIGNAL);
}

// Writes `data` into `writer` in pieces of `piece` bytes, then closes it.
void feed(FileHandle writer, Bytes data, std::size_t piece) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t put_now = put(writer, data.data() + at, std::min(piece, data.size() - at));
    if (put_now <= 0) return;
    at += static_cast<std::size_t>(put_now);
  }
}

class PatchDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bindelta-descriptor-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    testing_support::Rng rng(32);
    const Bytes old_data = testing_support::random_bytes(rng, 40000, 16);
    write_bytes(dir_ / "old", old_data);
    write_bytes(dir_ / "new", testing_support::edited(rng, old_data, 16));
    ASSERT_TRUE(diff_files(path("old"), path("new"), path("patch1")));
    DiffOptions second;
    second.format = kFormat2;
    ASSERT_TRUE(diff_files(path("old"), path("new"), path("patch2"), second));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ / name; }

  fs::path dir_;
};

TEST_F(PatchDescriptor, APatchInPiecesOfAnySizeRebuildsTheNewFile) {
  for (const char* patch : {"patch1", "patch2"}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(patch) + " in pieces of " + std::to_string(piece));
      auto channel = open_patch_channel();
      ASSERT_TRUE(channel);
      std::thread writer(feed, std::move(channel->writer), read_bytes(dir_ / patch), piece);
      auto patched = patch_descriptor(path("old"), path("out"), std::move(channel->reader), "-", PatchOptions{});
      writer.join();
      ASSERT_TRUE(patched) << patched.error().text();
      EXPECT_EQ(read_bytes(dir_ / "out"), read_bytes(dir_ / "new"));
      fs::remove(dir_ / "out");
    }
  }
  // A file serves too, from where its offset stands.
  const int fd = ::open(path("patch1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(patch_descriptor(path("old"), path("out"), FileHandle(fd), "patch1", PatchOptions{}));
  EXPECT_EQ(read_bytes(dir_ / "out"), read_bytes(dir_ / "new"));
}

TEST_F(PatchDescriptor, AStreamThatEndsEarlyFailsAsTheTruncatedFileDoesAndWritesNothing) {
  for (const char* patch : {"patch1", "patch2"}) {
    SCOPED_TRACE(patch);
    Bytes half = read_bytes(dir_ / patch);
    half.resize(half.size() / 2);
    write_bytes(dir_ / "half", half);
    auto from_file = patch_files(path("old"), path("out"), path("half"));
    ASSERT_FALSE(from_file);
    auto channel = open_patch_channel();
    ASSERT_TRUE(channel);
    std::thread writer(feed, std::move(channel->writer), half, 1000);
    auto patched = patch_descriptor(path("old"), path("out"), std::move(channel->reader), "-", PatchOptions{});
    writer.join();
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().text(), from_file.error().text());
    EXPECT_EQ(patched.error().fault(), from_file.error().fault());
    EXPECT_EQ(patched.error().path(), "-");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

TEST_F(PatchDescriptor, AStoppedOperationWaitingForBytesIsLetGoByWakeReader) {
  auto channel = open_patch_channel();
  ASSERT_TRUE(channel);
  // The start of a patch, then nothing more, and the writing end kept open.
  Bytes start = read_bytes(dir_ / "patch1");
  start.resize(100);
  ASSERT_EQ(put(channel->writer, start.data(), start.size()), 100);
  Control control;
  PatchOptions options;
  options.control = &control;
  auto running = std::async(std::launch::async, [&] {
    return patch_descriptor(path("old"), path("out"), std::move(channel->reader), "-", options);
  });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  control.stop();
  wake_reader(channel->waker);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto patched = running.get();
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().fault(), Fault::Aborted);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // The writing end learns that nobody reads any more.
  EXPECT_EQ(put(channel->writer, start.data(), start.size()), -1);
}

}  // namespace
}  // namespace bindelta
