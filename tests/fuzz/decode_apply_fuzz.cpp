// The decoder and the applier together over compressed bytes, as the patch
// and verify operations use them.
//
// Input: two bytes of old-data length (little-endian, clipped), the old
// data, then the bytes of the patch file. The file is handed to the decoder
// through an anonymous memory file, so the real read path runs.
//
// The oracle decompresses the same bytes with the library's plain streaming
// call into 64 KiB buffers. When that succeeds, the operation must give
// exactly what the reference applier gives on the decompressed stream: the
// same success, the same error text, the same new data.
//
// When it fails (or the data ends inside a frame), the operation must fail
// too, with one exception that is the library's: a frame whose declared
// content size disagrees with its blocks is refused only when the output
// buffer can hold the whole declared size; decoded in small steps, as the
// applier asks for its bytes, the same frame passes. So a failure is
// decompressed again in 1-byte steps, and if that passes the operation may
// either fail or give what the reference applier gives on that stream.
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <memory>

#include "common/byte_buffer.h"
#include "fuzz_support.h"
#include "io/container.h"
#include "patch/apply_patch.h"

using namespace bindelta;
using namespace bindelta::fuzz;

namespace {

// Decompressed streams larger than this are not compared: a few bytes of
// compressed data can claim megabytes of repeated bytes, and the point here
// is the parsing, not the time it takes to append them. The second, 1-byte
// step decompression stops much earlier, since it costs a library call a
// byte.
constexpr std::size_t kDecompressedLimit = std::size_t{8} << 20;
constexpr std::size_t kSmallStepLimit = std::size_t{64} << 10;

struct Decompressed {
  enum class Outcome { Complete, Failed, TooLarge } outcome = Outcome::Failed;
  Bytes data;
};

Decompressed reference_decompress(ByteSpan compressed, std::size_t step, std::size_t limit) {
  // One context and buffer for every run; the context starts afresh.
  static const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) fuzz_fail("no decompression context");
  ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  static Bytes buffer(kDecompressedLimit + 1);
  Decompressed d;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t produced = 0;
  std::size_t last = 1;  // not at a frame's end before any input
  for (;;) {
    if (produced > limit) {
      d.outcome = Decompressed::Outcome::TooLarge;
      return d;
    }
    // Straight into the result, `step` bytes of room at a time.
    ZSTD_outBuffer out{buffer.data() + produced, std::min(step, buffer.size() - produced), 0};
    const std::size_t r = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(r)) return d;
    produced += out.pos;
    last = r;
    // No more input and the library had no more output to give.
    if (in.pos == in.size && out.pos < out.size) break;
  }
  d.outcome = last == 0 ? Decompressed::Outcome::Complete : Decompressed::Outcome::Failed;
  d.data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
  return d;
}

// An anonymous file holding `bytes`, positioned at its start.
FileHandle memory_file(ByteSpan bytes) {
  int fd = ::memfd_create("patch", MFD_CLOEXEC);
  if (fd < 0) fuzz_fail("memfd_create failed");
  FileHandle file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz_fail("write to memfd failed");
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) fuzz_fail("lseek failed");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  const ByteSpan old_view = input.take(input.u16());
  const Bytes old_data(old_view.begin(), old_view.end());
  const ByteSpan compressed = input.rest();

  Decompressed decompressed = reference_decompress(compressed, std::size_t{1} << 16, kDecompressedLimit);
  if (decompressed.outcome == Decompressed::Outcome::TooLarge) return 0;
  bool failure_allowed = false;
  if (decompressed.outcome == Decompressed::Outcome::Failed) {
    decompressed = reference_decompress(compressed, 1, kSmallStepLimit);
    failure_allowed = true;
  }

  auto decoder = create_decoder(memory_file(compressed));
  FUZZ_CHECK(decoder.ok(), "decoder creation failed: " + decoder.error().text());
  ByteBuffer output;
  const IoResult<> result = apply_patch(ByteSpan(old_data), *decoder, output);

  if (decompressed.outcome == Decompressed::Outcome::Failed) {
    FUZZ_CHECK(!result.ok(), "bad compressed data was accepted");
    return 0;
  }
  // Too large to decompress in small steps: only the absence of a crash or
  // a sanitizer report is checked.
  if (decompressed.outcome == Decompressed::Outcome::TooLarge) return 0;
  if (failure_allowed && !result.ok()) return 0;
  const Applied expected = reference_apply(ByteSpan(old_data), ByteSpan(decompressed.data));
  check_against_reference("operation", result, output, expected);
  return 0;
}
