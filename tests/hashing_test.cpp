// The digests a patch's header is checked with: SHA-256 on known inputs, on long
// ones and across its block edges, the tree of SHA-256 over a file's leaves, the
// sink that hands the new data on and hashes it on threads of its own, and
// the old data's digest taken beside the caller.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/control.h"
#include "common/file_digest.h"
#include "common/positioned_source.h"
#include "common/sha256.h"
#include "io/file.h"
#include "ops/new_data.h"
#include "support/bytes.h"
#include "support/random.h"
#include "support/sha256.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using testing_support::Bytes;

std::string hex(const Sha256Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

std::string reference_hex(ByteSpan data) {
  testing_support::Sha256 reference;
  reference.update(data);
  return reference.hex_digest();
}

// The tree's digest by its definition, from the reference SHA-256: each
// leaf's digest, then the length, hashed together.
std::string reference_tree_hex(ByteSpan data) {
  testing_support::Sha256 root;
  for (std::size_t at = 0; at < data.size(); at += kDigestLeaf) {
    const std::string leaf = reference_hex(data.subspan(at, std::min(kDigestLeaf, data.size() - at)));
    for (std::size_t i = 0; i < leaf.size(); i += 2) {
      const auto byte = static_cast<std::uint8_t>(std::stoi(leaf.substr(i, 2), nullptr, 16));
      root.update({&byte, 1});
    }
  }
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{data.size()} >> (8 * i));
  root.update({length, 8});
  return root.hex_digest();
}

std::string reference_digest_hex(DigestKind kind, ByteSpan data) {
  return kind == DigestKind::kSha256 ? reference_hex(data) : reference_tree_hex(data);
}

// `data` handed to `sink` in pieces of sizes taken in turn from `sizes`.
template <class Sink>
void feed(Sink& sink, ByteSpan data, const std::vector<std::size_t>& sizes) {
  std::size_t at = 0;
  for (std::size_t turn = 0; at < data.size(); ++turn) {
    const std::size_t n = std::min(data.size() - at, sizes[turn % sizes.size()]);
    sink.update(data.subspan(at, n));
    at += n;
  }
}

struct Updating {
  Sha256 hash;
  void update(ByteSpan data) { hash.update(data); }
};

TEST(Sha256Test, KnownDigestsAndPiecewiseUpdates) {
  const auto hex = [](const Sha256Digest& d) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) out += {kHex[b >> 4], kHex[b & 15]};
    return out;
  };
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc = testing_support::bytes_of("abc");
  EXPECT_EQ(hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes two_blocks = testing_support::bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(hex(sha256(two_blocks)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Every length around the block and padding edges, fed in uneven pieces,
  // against the tests' own plain implementation.
  testing_support::Rng rng(7);
  const Bytes data = testing_support::random_bytes(rng, 300);
  for (std::size_t len = 0; len <= data.size(); ++len) {
    Sha256 pieces;
    for (std::size_t at = 0; at < len;) {
      const std::size_t n = std::min<std::size_t>(len - at, 1 + (at * 7 + len) % 70);
      pieces.update(ByteSpan(data).subspan(at, n));
      at += n;
    }
    testing_support::Sha256 reference;
    reference.update(ByteSpan(data).first(len));
    ASSERT_EQ(hex(pieces.finish()), reference.hex_digest()) << len;
  }
}

TEST(Sha256Long, MillionAsAndLengthsAroundBlocksAndPiecesInOddSplits) {
  // The standard's long vector, in one call and in uneven ones.
  const Bytes as(1000000, 'a');
  EXPECT_EQ(hex(sha256(as)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Updating uneven;
  feed(uneven, as, {1, 63, 65, 4093, 100000});
  EXPECT_EQ(hex(uneven.hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  testing_support::Rng rng(32);
  const Bytes data = testing_support::random_bytes(rng, (std::size_t{1} << 20) + 1);
  const std::size_t mib = std::size_t{1} << 20;
  for (std::size_t len : {std::size_t{0}, std::size_t{55}, std::size_t{56}, std::size_t{63}, std::size_t{64},
                          std::size_t{65}, std::size_t{119}, std::size_t{128}, mib - 1, mib, mib + 1}) {
    SCOPED_TRACE(len);
    const ByteSpan input = ByteSpan(data).first(len);
    const std::string expected = reference_hex(input);
    EXPECT_EQ(hex(sha256(input)), expected);
    // Pieces that leave a block part filled, then run over many blocks.
    for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{1}, {7, 64, 129}, {63, 65537}, {mib - 3, 5}}) {
      if (len > 4096 && sizes[0] == 1) continue;
      Updating pieces;
      feed(pieces, input, sizes);
      EXPECT_EQ(hex(pieces.hash.finish()), expected);
    }
  }
}

struct Digesting {
  FileDigest digest;
  void update(ByteSpan data) { digest.update(data); }
};

TEST(FileDigestTest, TheTreeOverLeavesAndThePlainDigestWhateverThePieces) {
  // Fixed values, so that the definition cannot drift with its reference.
  const Bytes as(1000000, 'a');
  EXPECT_EQ(hex(file_digest(DigestKind::kSha256Tree, {})),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  EXPECT_EQ(hex(file_digest(DigestKind::kSha256Tree, as)),
            "c77c3d5007c67c9acb5f0571f4da4b90b5dd90c3abaeff6592f402eca5d9d808");
  EXPECT_EQ(hex(file_digest(DigestKind::kSha256, as)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  testing_support::Rng rng(33);
  const Bytes data = testing_support::random_bytes(rng, 3 * kDigestLeaf + 12345);
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kDigestLeaf - 1, kDigestLeaf, kDigestLeaf + 1,
                          2 * kDigestLeaf, data.size()}) {
    SCOPED_TRACE(len);
    const ByteSpan input = ByteSpan(data).first(len);
    for (const DigestKind kind : {DigestKind::kSha256, DigestKind::kSha256Tree}) {
      const std::string expected = reference_digest_hex(kind, input);
      for (const std::vector<std::size_t>& sizes :
           {std::vector<std::size_t>{len + 1}, {4093, 65537}, {kDigestLeaf - 1, 2}, {kDigestLeaf}}) {
        Digesting pieces{FileDigest(kind)};
        feed(pieces, input, sizes);
        EXPECT_EQ(pieces.digest.size(), len);
        EXPECT_EQ(hex(pieces.digest.finish()), expected);
      }
    }
    // Leaves hashed elsewhere and added in order give the same.
    FileDigest leaves(DigestKind::kSha256Tree);
    for (std::size_t at = 0; at < len; at += kDigestLeaf) {
      const std::size_t n = std::min(kDigestLeaf, len - at);
      leaves.add_leaf(sha256(input.subspan(at, n)), n);
    }
    EXPECT_EQ(hex(leaves.finish()), reference_tree_hex(input));
  }
}

// Sizes of the writes into a HashingSink, around its pieces and its ring.
struct SinkCase {
  const char* name;
  std::size_t total;
  std::vector<std::size_t> writes;
};

class Feeding {
 public:
  explicit Feeding(HashingSink& sink) : sink_(sink) {}
  void update(ByteSpan data) {
    if (result_) result_ = sink_.write_all(data);
  }
  bool ok() const { return static_cast<bool>(result_); }

 private:
  HashingSink& sink_;
  IoResult<> result_;
};

TEST(HashingSinkTest, HandsOnEveryByteInOrderAndHashesThemWhateverTheWrites) {
  const std::size_t piece = HashingSink::kPiece;
  const std::size_t ring = piece * HashingSink::kSlots;
  const SinkCase cases[] = {
      {"nothing", 0, {1}},
      {"one byte", 1, {1}},
      {"one piece less one, in odd writes", piece - 1, {1, 4095, 65537}},
      {"one piece", piece, {piece}},
      {"one piece and one byte", piece + 1, {piece + 1}},
      {"the ring twice and more, in odd writes", 2 * ring + 3, {3, 100003, 1, 65536}},
      {"the ring twice and more, in one write", 2 * ring + 3, {2 * ring + 3}},
      {"small writes past the ring", ring + 17, {17, 4096}},
  };
  testing_support::Rng rng(320);
  const Bytes data = testing_support::random_bytes(rng, 2 * ring + 3);
  for (const SinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteSpan input = ByteSpan(data).first(c.total);
    for (const std::optional<DigestKind> kind :
         {std::optional<DigestKind>(), std::optional(DigestKind::kSha256), std::optional(DigestKind::kSha256Tree)}) {
      testing_support::VectorSink next;
      HashingSink sink(&next, kind);
      Feeding feeding(sink);
      feed(feeding, input, c.writes);
      ASSERT_TRUE(feeding.ok());
      ASSERT_TRUE(sink.finish());
      EXPECT_EQ(sink.size(), c.total);
      EXPECT_TRUE(next.stream() == Bytes(input.begin(), input.end()));
      if (!kind) continue;
      EXPECT_EQ(hex(sink.digest()), reference_digest_hex(*kind, input));
      // Hashing alone, with no sink behind.
      HashingSink alone(nullptr, kind);
      Feeding alone_feeding(alone);
      feed(alone_feeding, input, c.writes);
      ASSERT_TRUE(alone_feeding.ok());
      ASSERT_TRUE(alone.finish());
      EXPECT_EQ(hex(alone.digest()), reference_digest_hex(*kind, input));
    }
  }
}

TEST(HashingSinkTest, AFailedWriteBehindIsToldByALaterWriteOrByFinish) {
  const std::size_t piece = HashingSink::kPiece;
  testing_support::Rng rng(321);
  const Bytes data = testing_support::random_bytes(rng, 20 * piece);
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(fail_at);
    // Written in one call: the failure comes back from a later piece's
    // wait or from finish.
    testing_support::VectorSink next(fail_at);
    HashingSink sink(&next, DigestKind::kSha256Tree);
    IoResult<> wrote = sink.write_all(data);
    IoResult<> finished = sink.finish();
    const IoResult<>& told = !wrote ? wrote : finished;
    ASSERT_FALSE(told);
    EXPECT_EQ(told.error().text(), "failed to write whole buffer");
    // Nothing was written after the failed piece, and what was written
    // came in order.
    EXPECT_EQ(next.attempts, fail_at + 1);
    const Bytes written = next.stream();
    EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
  }
  // A sink dropped before finish, with pieces still to write, ends its
  // threads and writes no more than it was handed.
  testing_support::VectorSink next;
  {
    HashingSink sink(&next, DigestKind::kSha256Tree);
    ASSERT_TRUE(sink.write_all(data));
  }
  const Bytes written = next.stream();
  EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
}

TEST(BackgroundHashTest, TheDigestOfBytesInMemoryAndOfAFileAndAStopIsHeard) {
  testing_support::Rng rng(322);
  // Enough leaves for three threads.
  const Bytes data =
      testing_support::random_bytes(rng, 3 * BackgroundHash::kLeavesPerThread * kDigestLeaf + 12345);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bindelta-hashing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "old").string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
  std::fclose(out);
  for (const std::size_t len : {std::size_t{0}, std::size_t{100}, kDigestLeaf, data.size()}) {
    SCOPED_TRACE(len);
    const ByteSpan input = ByteSpan(data).first(len);
    for (const DigestKind kind : {DigestKind::kSha256, DigestKind::kSha256Tree}) {
      const std::string expected = reference_digest_hex(kind, input);
      BytesAt bytes(input);
      BackgroundHash in_memory(bytes, nullptr, kind);
      auto digest = in_memory.get();
      ASSERT_TRUE(digest);
      EXPECT_EQ(hex(*digest), expected);
      // A file, read by the hash's threads, each with a reader of its own.
      auto file = open_input(path);
      ASSERT_TRUE(file);
      auto reader = FileReader::open(*file, path, len);
      ASSERT_TRUE(reader);
      BackgroundHash from_file(**reader, nullptr, kind);
      digest = from_file.get();
      ASSERT_TRUE(digest) << digest.error().text();
      EXPECT_EQ(hex(*digest), expected);
    }
  }
  std::filesystem::remove_all(dir);

  Control stopped;
  stopped.stop();
  BytesAt bytes(data);
  for (const DigestKind kind : {DigestKind::kSha256, DigestKind::kSha256Tree}) {
    BackgroundHash hash(bytes, &stopped, kind);
    auto digest = hash.get();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().fault(), Fault::Aborted);
  }
}

}  // namespace
}  // namespace bindelta
