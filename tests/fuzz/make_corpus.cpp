// Writes the seed corpora of the fuzz targets into DIR/<target>/: patches
// the engines make from small related pairs, and hand-made streams for the
// checks of the applier and the container. Run once by hand
// (`fuzz_make_corpus DIR`, DIR the corpus/ folder beside this file); the
// files are kept in the tree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "diff/diff_bytes.h"
#include "fuzz_support.h"
#include "io/container.h"
#include "io/output.h"

using namespace bindelta;
using namespace bindelta::fuzz;

namespace {

namespace fs = std::filesystem;

// Low byte first, as `InputReader::u16` reads it back. A length above 65535 would lose its high
// bits; the old data used here is at most 700 bytes.
Bytes u16(std::size_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

Bytes u64(std::uint64_t v) {
  Bytes b;
  put_u64(b, v);
  return b;
}

// A 24-byte header of three 64-bit words, then the payload. Nothing ties the payload's size to the
// two lengths, so seeds can claim more than they carry.
Bytes entry(std::uint64_t diff_len, std::uint64_t extra_len, std::int64_t seek, const Bytes& payload = {}) {
  Bytes b;
  put_entry(b, diff_len, extra_len, seek, payload);
  return b;
}

// Takes raw `mt19937` values rather than a distribution, whose results differ between standard
// libraries, so a seed gives the same bytes everywhere. About one step in eight adds a random byte
// instead of a word.
Bytes sample(std::size_t size, unsigned seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::mt19937 rng(seed);
  Bytes data;
  while (data.size() < size) {
    if (rng() % 8 == 0) {
      data.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      std::string_view w = kWords[rng() % 6];
      data.insert(data.end(), w.begin(), w.end());
    }
  }
  // The last word may overshoot, so it is cut to the exact size.
  data.resize(size);
  return data;
}

// Needs at least 226 bytes, since the erase reaches offset 230 after four were inserted. For 600
// bytes the result is 600 + 4 - 30 + 50 = 624.
Bytes edited(Bytes data) {
  data.insert(data.begin() + 40, {'N', 'E', 'W', ' '});
  data.erase(data.begin() + 200, data.begin() + 230);
  for (std::size_t i = 300; i < data.size() && i < 340; i += 3) data[i] ^= 0x20;
  // Copied out first, because a vector cannot insert a range of its own elements. The block
  // includes the "NEW " put in at 40.
  Bytes block(data.begin() + 10, data.begin() + 60);
  data.insert(data.end(), block.begin(), block.end());
  return data;
}

Bytes stream_of(const Bytes& old_data, const Bytes& new_data) {
  VectorSink sink;
  if (!diff_bytes(old_data, new_data, sink)) fuzz_fail("diff failed");
  return sink.stream();
}

// The patch file the encoder writes for `chunks`, each ending a frame when
// `frames` is set (one frame per chunk), as a concatenation of frames reads.
Bytes compress(const std::vector<Bytes>& chunks, bool frames = false) {
  Bytes file;
  // Each call makes one frame in a fresh anonymous file and appends its bytes to `file`.
  auto encode = [&file](const std::vector<Bytes>& parts) {
    int fd = ::memfd_create("patch", MFD_CLOEXEC);
    FileHandle keep(fd);
    // The writer gets a duplicate descriptor, so closing it leaves `fd` open for reading the
    // result back.
    auto writer = OutputWriter::over(FileHandle(::dup(fd)));
    auto encoder = create_encoder(*writer);
    for (const auto& p : parts) {
      if (!encoder->write_all(p)) fuzz_fail("encode");
    }
    if (!finish_encoder(std::move(encoder).value()) || !writer->close()) fuzz_fail("finish");
    off_t size = ::lseek(fd, 0, SEEK_END);
    Bytes out(static_cast<std::size_t>(size));
    if (::pread(fd, out.data(), out.size(), 0) != size) fuzz_fail("pread");
    file.insert(file.end(), out.begin(), out.end());
  };
  if (frames) {
    for (const auto& c : chunks) encode({c});
  } else {
    // With no chunks this still runs the encoder once, giving the file of an empty stream, unlike
    // the zero-byte "empty-file" seed.
    encode(chunks);
  }
  return file;
}

void put(const fs::path& dir, const std::string& name, const Bytes& content) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  const Bytes abcd = bytes_of("ABCD");
  // Two entries of 27 bytes each. The old position goes 0 + 2 - 1 = 1, and the second run then
  // reads bytes 1 to 3, ending exactly at the old data's end.
  const Bytes worked = concat({entry(2, 1, -1, {0x00, 0x01, 0x5A}), entry(3, 0, 0, {0x00, 0x00, 0x01})});
  const Bytes old_text = sample(600, 1);
  const Bytes new_text = edited(old_text);
  const Bytes real = stream_of(old_text, new_text);
  Bytes binary_old(700);
  std::mt19937 rng(5);
  for (auto& b : binary_old) b = static_cast<std::uint8_t>(rng() % 4);
  Bytes binary_new = binary_old;
  binary_new.insert(binary_new.begin() + 350, 120, 0);
  for (std::size_t i = 0; i < binary_new.size(); i += 37) binary_new[i] = 0xFF;
  const Bytes binary = stream_of(binary_old, binary_new);

  // The applier over raw streams: read pattern, old length, old, stream.
  const fs::path apply = root / "apply_fuzz";
  // The length must match the old data that follows, as whatever is left after it is taken as the
  // stream.
  auto apply_seed = [&](const std::string& name, std::uint8_t pattern, const Bytes& old_data, const Bytes& stream) {
    put(apply, name, concat({{pattern}, u16(old_data.size()), old_data, stream}));
  };
  apply_seed("worked-example", 0x00, abcd, worked);
  apply_seed("worked-example-small-reads", 0x93, abcd, worked);
  apply_seed("empty-stream", 0x00, abcd, {});
  // One byte short of the 24-byte header.
  apply_seed("header-cut-short", 0x00, abcd, Bytes(worked.begin(), worked.begin() + 23));
  // The header and both diff bytes are there, but the extra byte is missing.
  apply_seed("run-cut-short", 0x41, abcd, Bytes(worked.begin(), worked.begin() + 26));
  // Claims 2^40 extra bytes and carries 300, so a buffer sized from the claim would be enormous.
  apply_seed("huge-claimed-extra", 0x00, abcd, entry(0, std::uint64_t{1} << 40, 0, Bytes(300, 7)));
  // The two lengths sum to 0 in 64 bits, so a check on the sum alone would let them through.
  apply_seed("lengths-overflow", 0x00, abcd, entry(UINT64_MAX, 1, 0));
  apply_seed("sign-bit-length", 0x00, abcd, entry(std::uint64_t{1} << 63, 0, 0));
  // The position goes 2 - 2 = 0, stays there for the empty entry, then ends at 1 - 2 = -1.
  apply_seed("seek-back-to-zero-then-below", 0x00, abcd,
             concat({entry(2, 0, -2, {1, 1}), entry(0, 0, 0), entry(1, 0, -2, {0})}));
  // Moves to 9 in four bytes of old data, then asks for no old bytes, only one extra byte.
  apply_seed("seek-past-end-then-empty-diff", 0x00, abcd, concat({entry(0, 0, 9), entry(0, 1, 0, {'x'})}));
  // Built word by word because a signed seek cannot express zero with its sign bit set.
  apply_seed("negative-zero-seek", 0x00, abcd,
             concat({u64(4), u64(0), u64(std::uint64_t{1} << 63), Bytes(4, 0), entry(0, 0, -4)}));
  // The first run ends exactly at byte 4 and seeks back to 0; the second needs a fifth byte.
  apply_seed("diff-to-old-end-and-one-past", 0x00, abcd, concat({entry(4, 0, -4, Bytes(4, 0)), entry(5, 0, 0, Bytes(5, 0))}));
  apply_seed("real-text-patch", 0x00, old_text, real);
  apply_seed("real-text-patch-odd-reads", 0xC5, old_text, real);
  apply_seed("real-binary-patch", 0x27, binary_old, binary);
  // The patch was made against 600 bytes but gets only the first 300.
  apply_seed("real-patch-short-old", 0x00, Bytes(old_text.begin(), old_text.begin() + 300), real);

  // Decoder and applier: old length, old, patch file bytes.
  const fs::path decode = root / "decode_apply_fuzz";
  auto decode_seed = [&](const std::string& name, const Bytes& old_data, const Bytes& file) {
    put(decode, name, concat({u16(old_data.size()), old_data, file}));
  };
  const Bytes real_file = compress({real});
  decode_seed("real-text-patch", old_text, real_file);
  decode_seed("real-binary-patch", binary_old, compress({binary}));
  decode_seed("empty-stream", abcd, compress({}));
  // The cut at 30 falls three bytes into the second header, so that header spans both frames.
  decode_seed("worked-example-two-frames", abcd,
              compress({Bytes(worked.begin(), worked.begin() + 30), Bytes(worked.begin() + 30, worked.end())}, true));
  decode_seed("real-patch-cut-short", old_text, Bytes(real_file.begin(), real_file.begin() + real_file.size() / 2));
  decode_seed("frame-then-stray-bytes", abcd, concat({compress({worked}), bytes_of("not a frame")}));
  decode_seed("not-zstd", abcd, bytes_of("BSDIFF40 this is not a zstd frame"));
  decode_seed("empty-file", abcd, {});
  // The frame itself is whole, so only the applier can notice the missing bytes.
  decode_seed("huge-claimed-extra", abcd, compress({entry(0, std::uint64_t{1} << 40, 0, Bytes(300, 7))}));
  decode_seed("stream-past-old-data", Bytes(old_text.begin(), old_text.begin() + 100), real_file);

  // Round trip: flags, old length, old, new.
  const fs::path round = root / "roundtrip_fuzz";
  // Bit 0 of the flags adds the trip through the container, and the high four bits choose the read
  // pattern, so 0x31 sets both.
  auto round_seed = [&](const std::string& name, std::uint8_t flags, const Bytes& old_data, const Bytes& new_data) {
    put(round, name, concat({{flags}, u16(old_data.size()), old_data, new_data}));
  };
  round_seed("edited-text", 0x00, old_text, new_text);
  round_seed("edited-text-container", 0x31, old_text, new_text);
  round_seed("edited-binary", 0x01, binary_old, binary_new);
  round_seed("empty-old", 0x00, {}, abcd);
  round_seed("empty-new", 0x01, abcd, {});
  round_seed("identical", 0x00, old_text, old_text);
  // Nearly every alignment of the old data matches equally well here, with a single "b" to break
  // the run.
  round_seed("repeats", 0x00, Bytes(300, 'a'), concat({Bytes(100, 'a'), bytes_of("b"), Bytes(250, 'a')}));
  return 0;
}
