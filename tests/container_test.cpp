#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/container.h"
#include "support/bytes.h"
#include "support/random.h"
#include "support/sha256.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Files of one test in a directory of their own, removed afterwards.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::current_path() / "bindelta_container_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string file(const std::string& name) { return (dir_ / name).string(); }

  // Collects what it is given, as a sink in memory does.
  class VectorSink final : public ByteSink {
   public:
    IoResult<> write_all(ByteSpan data) override {
      bytes.insert(bytes.end(), data.begin(), data.end());
      return ok();
    }
    Bytes bytes;
  };

  // The patch file the encoder writes for `chunks`, handed over one by one;
  // an encoder into memory gives the same bytes.
  Bytes encode(const std::vector<Bytes>& chunks) {
    Bytes file_bytes = encode_to_file(chunks);
    VectorSink sink;
    auto encoder = create_encoder(sink);
    EXPECT_TRUE(encoder);
    for (const auto& chunk : chunks) EXPECT_TRUE(encoder->write_all(chunk));
    EXPECT_TRUE(finish_encoder(std::move(encoder).value()));
    EXPECT_TRUE(sink.bytes == file_bytes) << "the encoder into memory differs";
    return file_bytes;
  }

  Bytes encode_to_file(const std::vector<Bytes>& chunks) {
    const std::string path = file("encoded-" + std::to_string(++files_));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    auto writer = OutputWriter::over(FileHandle(fd));
    EXPECT_TRUE(writer);
    auto encoder = create_encoder(*writer);
    EXPECT_TRUE(encoder);
    for (const auto& chunk : chunks) EXPECT_TRUE(encoder->write_all(chunk));
    EXPECT_TRUE(finish_encoder(std::move(encoder).value()));
    EXPECT_TRUE(writer->close());
    return read_back(path);
  }

  struct Decoded {
    Bytes data;
    std::string error;  // empty when the stream ended
  };

  // Reads a patch file of `content` until the end or an error, with read
  // sizes taken in turn from `sizes`. A decoder of `content` in memory
  // reads the same, to the same end, and so does one of its first half (at
  // most 4 KiB, as a reader's look at the first bytes takes) followed by the
  // file from there on.
  Decoded decode(const Bytes& content, const std::vector<std::size_t>& sizes = {4096}) {
    const std::string path = file("decoded-" + std::to_string(++files_));
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    auto opened = open_read(path);
    EXPECT_TRUE(opened);
    auto decoder = create_decoder(std::move(opened).value());
    EXPECT_TRUE(decoder);
    Decoded from_file = read_through(*decoder, sizes);
    auto in_memory = create_decoder(ByteSpan(content));
    EXPECT_TRUE(in_memory);
    Decoded from_memory = read_through(*in_memory, sizes);
    EXPECT_EQ(from_memory.error, from_file.error) << "the decoder of memory ends otherwise";
    EXPECT_TRUE(from_memory.data == from_file.data) << "the decoder of memory reads otherwise";
    EXPECT_EQ(in_memory->consumed(), decoder->consumed());
    const std::size_t half = std::min<std::size_t>(content.size() / 2, 4096);
    auto rest = open_read(path);
    EXPECT_TRUE(rest);
    EXPECT_EQ(::lseek(rest->get(), static_cast<off_t>(half), SEEK_SET), static_cast<off_t>(half));
    auto split = create_decoder(std::move(rest).value(), ByteSpan(content.data(), half));
    EXPECT_TRUE(split);
    Decoded from_split = read_through(*split, sizes);
    EXPECT_EQ(from_split.error, from_file.error) << "the decoder of the first half, then the file, ends otherwise";
    EXPECT_TRUE(from_split.data == from_file.data) << "the decoder of the first half, then the file, reads otherwise";
    return from_file;
  }

  static Decoded read_through(PatchDecoder& decoder, const std::vector<std::size_t>& sizes) {
    Decoded result;
    Bytes buffer;
    for (std::size_t i = 0;; ++i) {
      buffer.resize(sizes[i % sizes.size()]);
      auto n = decoder.read(buffer);
      if (!n) {
        result.error = n.error().text();
        if (n.error().kind() == IoErrorKind::UnexpectedEof) result.error += " [eof]";
        return result;
      }
      if (*n == 0) return result;
      EXPECT_LE(*n, buffer.size());
      result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  static Bytes read_back(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  void round_trip_with_varied_sizes(std::uint64_t seed);

  fs::path dir_;
  int files_ = 0;
};

// Data that compresses, but not to nothing: words from a small vocabulary
// with random bytes sprinkled in.
Bytes sample_data(std::size_t size, std::uint64_t seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  Rng rng(seed);
  Bytes data;
  while (data.size() < size) {
    if (rng.below(8) == 0) {
      data.push_back(static_cast<std::uint8_t>(rng.next()));
    } else {
      std::string_view w = kWords[rng.below(6)];
      data.insert(data.end(), w.begin(), w.end());
    }
  }
  data.resize(size);
  return data;
}

const Bytes kMagic = {0x28, 0xB5, 0x2F, 0xFD};

bool starts_with_magic(const Bytes& file) {
  return file.size() >= 4 && std::equal(kMagic.begin(), kMagic.end(), file.begin());
}

TEST_F(ContainerTest, EmptyStreamIsOneCompleteFrame) {
  Bytes empty = encode({});
  EXPECT_TRUE(starts_with_magic(empty));
  // Writes of nothing leave no trace in the file.
  EXPECT_EQ(encode({Bytes{}, Bytes{}}), empty);
  Decoded decoded = decode(empty);
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.data.empty());
}

// A watching control is heard before each read of the file, also where
// the file gives no output for long (a skippable frame): once stopped, the
// next read that needs input fails with the stop.
TEST_F(ContainerTest, AStoppedControlEndsTheReadingOfTheFile) {
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0, 0, 0x40, 0};  // 4 MiB of content to skip
  skippable.resize(8 + (std::size_t{4} << 20), 0);
  const Bytes patch = concat({skippable, encode({bytes_of("after the skipped frame")})});
  const std::string path = file("watched");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(patch.data()), static_cast<std::streamsize>(patch.size()));
  }
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "running");
    auto opened = open_read(path);
    ASSERT_TRUE(opened);
    auto decoder = create_decoder(std::move(opened).value());
    ASSERT_TRUE(decoder);
    Control control;
    if (stop) control.stop();
    decoder->watch(&control);
    Bytes buffer(64);
    auto n = decoder->read(buffer);
    if (stop) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().kind(), IoErrorKind::Aborted);
      EXPECT_EQ(decoder->consumed(), 0u);
    } else {
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), "after the skipped frame");
    }
  }
}

TEST_F(ContainerTest, FilesThatAreNotPatches) {
  struct Case {
    const char* name;
    Bytes content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, "incomplete frame [eof]"},
      {"too short to judge", {0x28, 0xB5}, "incomplete frame [eof]"},
      {"not zstd", bytes_of("this is not a patch file"), "Unknown frame descriptor"},
      {"magic only", kMagic, "incomplete frame [eof]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = decode(c.content);
    EXPECT_EQ(decoded.error, c.error);
    EXPECT_TRUE(decoded.data.empty());
  }
}

TEST_F(ContainerTest, FileCutShortDeliversWhatItCanThenFails) {
  // Several blocks, so that a cut late in the file leaves whole blocks
  // before it.
  const Bytes data = sample_data(600000, 11);
  const Bytes whole = encode({data});
  ASSERT_GT(whole.size(), 1000u);
  std::vector<std::size_t> cuts = {1, 3, 4, 5, 9, 20};
  for (std::size_t cut = 50; cut < whole.size(); cut += whole.size() / 37) cuts.push_back(cut);
  for (std::size_t back = 1; back <= 4; ++back) cuts.push_back(whole.size() - back);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
    Decoded decoded = decode(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(decoded.error, "incomplete frame [eof]");
    ASSERT_LE(decoded.data.size(), data.size());
    EXPECT_TRUE(std::equal(decoded.data.begin(), decoded.data.end(), data.begin()));
    if (cut > whole.size() * 3 / 4) {
      EXPECT_GT(decoded.data.size(), 0u);
    }
  }
}

TEST_F(ContainerTest, ConsecutiveFramesReadAsOneStream) {
  const Bytes a = sample_data(200000, 1);
  const Bytes b = sample_data(5000, 2);
  const Bytes frame_a = encode({a});
  const Bytes frame_b = encode({b});
  const Bytes frame_empty = encode({});
  const Bytes both = concat({a, b});
  for (const std::vector<std::size_t>& sizes :
       {std::vector<std::size_t>{4096}, {1, 100000, 7}, {1 << 20}}) {
    EXPECT_EQ(decode(concat({frame_a, frame_b}), sizes).data, both);
    Decoded with_empty = decode(concat({frame_a, frame_empty, frame_b, frame_empty}), sizes);
    EXPECT_EQ(with_empty.error, "");
    EXPECT_EQ(with_empty.data, both);
  }
}

TEST_F(ContainerTest, ReadsMuchSmallerThanABlock) {
  // Between such reads the library holds decoded bytes of its own; all of
  // them must come out, and the stream must still end cleanly.
  for (std::size_t size : {std::size_t{5000}, std::size_t{300000}}) {
    const Bytes data = sample_data(size, 4);
    const Bytes frame = encode({data});
    for (std::size_t read_size : {1, 3, 1000}) {
      SCOPED_TRACE(std::to_string(size) + " bytes read " + std::to_string(read_size) + " at a time");
      Decoded decoded = decode(frame, {read_size});
      EXPECT_EQ(decoded.error, "");
      EXPECT_TRUE(decoded.data == data) << decoded.data.size() << " of " << data.size();
    }
  }
}

TEST_F(ContainerTest, FrameFollowedByStrayBytes) {
  const Bytes data = sample_data(70000, 3);
  const Bytes frame = encode({data});
  struct Case {
    const char* name;
    Bytes stray;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bytes that are no frame", bytes_of("garbage!"), "Unknown frame descriptor"},
      {"few bytes that are not yet wrong", {0x28, 0xB5, 0x2F}, "incomplete frame [eof]"},
      {"few bytes that are wrong at once", {0x01, 0x02}, "Unknown frame descriptor"},
      {"the start of a frame", {0x28, 0xB5, 0x2F, 0xFD, 0x00}, "incomplete frame [eof]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = decode(concat({frame, c.stray}));
    EXPECT_EQ(decoded.error, c.error);
    EXPECT_EQ(decoded.data, data);
  }
}

TEST_F(ContainerTest, RoundTripWithVariedWriteAndReadSizes) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    round_trip_with_varied_sizes(seed);
  }
}

void ContainerTest::round_trip_with_varied_sizes(std::uint64_t seed) {
  Rng rng(seed);
  // Random stretches, which the library stores, between compressible ones.
  Bytes data = sample_data(3 * 1024 * 1024, seed);
  for (std::size_t at = 0; at + 300000 < data.size(); at += 1000000) {
    const Bytes noise = random_bytes(rng, 300000);
    std::copy(noise.begin(), noise.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = std::min<std::size_t>(data.size() - at, rng.below(3) == 0 ? rng.below(16) : rng.below(100000));
    chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  const Bytes file = encode(chunks);
  EXPECT_TRUE(starts_with_magic(file));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 64; ++i) {
    std::size_t choices[] = {1, 2, 7, 4096, 131075, 200000, 1 + rng.below(70000)};
    sizes.push_back(choices[rng.below(7)]);
  }
  Decoded decoded = decode(file, sizes);
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.data == data) << "decoded " << decoded.data.size() << " of " << data.size();
}

// A writer over a device such as /dev/null or /dev/full.
OutputWriter device_writer(const char* device) {
  auto writer = OutputWriter::over(FileHandle(::open(device, O_WRONLY | O_CLOEXEC)));
  EXPECT_TRUE(writer && writer->fd() >= 0) << device;
  return std::move(writer).value();
}

TEST_F(ContainerTest, FinishedEncoderRefusesMore) {
  OutputWriter writer = device_writer("/dev/null");
  auto encoder = create_encoder(writer);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->write_all(bytes_of("some data")));
  ASSERT_TRUE(finish_encoder(std::move(*encoder)));
  auto r = encoder->write_all(bytes_of("more"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().text(), "encoder is finished");
}

TEST_F(ContainerTest, WriterErrorsPassThrough) {
  OutputWriter writer = device_writer("/dev/full");
  auto encoder = create_encoder(writer);
  ASSERT_TRUE(encoder);
  // Random data does not compress: the writer's buffer fills and its flush
  // meets the full device.
  Rng rng(5);
  const Bytes noise = random_bytes(rng, 1 << 20);
  IoResult<> written = encoder->write_all(noise);
  ASSERT_FALSE(written);
  std::string error = written.error().text();
  EXPECT_EQ(error, "No space left on device (os error 28)");
}

// The compressed bytes of each level are part of what the level means: a
// patch written again from the same files is the same file. Levels 19 to 21
// search deeper than their bare zstd levels; every other level is the bare
// level. The digests were recorded with the zstd the addon links (1.5.4).
TEST_F(ContainerTest, EachLevelWritesItsOwnBytes) {
  struct Case {
    int level;
    const char* digest;
  };
  const Case kCases[] = {
      {1, "6ed833eaea3e1f117c4df344beb99a09f732572d3620e63aa0c582c6bdd430f9"},
      {3, "1000c2a21765df185be1566b1456465fd2a53d2da9a36a47d5193b188febb927"},
      {9, "513c11610e26adfbd26403c30942330ca46f449c01deef41d6fdaaa0a11235e0"},
      {18, "a4430ebc17531d840660be781ae0ccc601f6a38e7dfac34d4734de1b01fdd415"},
      {19, "97b9a7e3a5f2b93c6b2474154b76c1316f9187d245daa9a7865cbe7ca19bb4f3"},
      {20, "2624ee0e6acf17ee184f17f5a1092fcb54d0a9ef700a8e45b0074718475f372e"},
      {21, "869cd667095976d199b4523864dfda105fe736b5d089f1555bffe9dfa59e014c"},
      {22, "f8ec8b19b5c48352bf9751051627eca83e552eed659e760317ba75fbb5f989b6"},
  };
  // Long copies of one random block with a byte changed here and there, as a
  // patch of an edited executable holds: matches run past the target length
  // of the bare levels.
  Rng rng(19);
  const Bytes block = random_bytes(rng, std::size_t{1} << 16);
  Bytes data;
  while (data.size() < (std::size_t{1} << 19)) {
    const std::size_t start = rng.below(block.size() - 4096);
    const std::size_t length = 300 + rng.below(3000);
    for (std::size_t i = 0; i < length; ++i) {
      data.push_back(rng.below(400) == 0 ? static_cast<std::uint8_t>(rng.next()) : block[start + i]);
    }
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    VectorSink sink;
    auto encoder = create_encoder(sink, EncoderOptions{c.level});
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->write_all(data));
    ASSERT_TRUE(finish_encoder(std::move(encoder).value()));
    Sha256 sha;
    sha.update(sink.bytes);
    EXPECT_EQ(sha.hex_digest(), c.digest) << sink.bytes.size() << " bytes";
    // A decoder with the default limits reads every level.
    Decoded back = decode(sink.bytes);
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(back.data == data);
  }
}

TEST_F(ContainerTest, ContextTheLibraryCannotCreate) {
  const std::string kText = "zstd returned null pointer when creating new context";
  OutputWriter writer = device_writer("/dev/null");
  auto encoder = create_encoder(writer, [] { return static_cast<ZSTD_CCtx_s*>(nullptr); });
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().text(), kText);

  auto input = open_read("/dev/null");
  ASSERT_TRUE(input);
  auto decoder = create_decoder(std::move(input).value(), [] { return static_cast<ZSTD_DCtx_s*>(nullptr); });
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(), kText);
}

}  // namespace
}  // namespace bindelta
