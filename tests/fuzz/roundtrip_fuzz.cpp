// Diff, then apply: old and new data split from the input must come back
// exactly.
//
// Input: one flags byte, two bytes of old-data length (little-endian,
// clipped), the old data, then the new data. The stream the diff writes must
// also keep the writer's promises (lengths that sum to the new data, diff
// runs inside the old data, the old position inside it after every entry, no
// entries for empty new data). With bit 0 of the flags set, the stream also
// goes through the encoder into an anonymous file and back through the
// decoder, as the diff and patch operations do.
#include <sys/mman.h>
#include <unistd.h>

#include "common/byte_buffer.h"
#include "diff/diff_bytes.h"
#include "fuzz_support.h"
#include "io/container.h"
#include "io/output.h"
#include "patch/apply_patch.h"

using namespace bindelta;
using namespace bindelta::fuzz;

namespace {

void check_stream_shape(ByteSpan old_data, ByteSpan new_data, ByteSpan stream) {
  const std::uint64_t n = old_data.size();
  std::uint64_t old_pos = 0;
  std::uint64_t total = 0;
  std::size_t at = 0;
  std::size_t entries = 0;
  while (at < stream.size()) {
    FUZZ_CHECK(stream.size() - at >= 24, "stream ends inside a header");
    const std::uint64_t diff_len = get_u64(stream, at);
    const std::uint64_t extra_len = get_u64(stream, at + 8);
    const std::uint64_t stored_seek = get_u64(stream, at + 16);
    FUZZ_CHECK((diff_len >> 63) == 0 && (extra_len >> 63) == 0, "a length with its sign bit set");
    FUZZ_CHECK(stored_seek != (std::uint64_t{1} << 63), "zero stored with its sign bit set");
    FUZZ_CHECK(old_pos + diff_len <= n, "a diff run reaches past the old data");
    const auto magnitude = static_cast<std::int64_t>(stored_seek & ~(std::uint64_t{1} << 63));
    const std::int64_t seek = (stored_seek >> 63) != 0 ? -magnitude : magnitude;
    const std::int64_t next = static_cast<std::int64_t>(old_pos + diff_len) + seek;
    FUZZ_CHECK(next >= 0 && static_cast<std::uint64_t>(next) <= n, "old position leaves the old data");
    old_pos = static_cast<std::uint64_t>(next);
    total += diff_len + extra_len;
    FUZZ_CHECK(stream.size() - at - 24 >= diff_len + extra_len, "stream ends inside a run");
    at += 24 + diff_len + extra_len;
    ++entries;
  }
  FUZZ_CHECK(total == new_data.size(), "entry lengths do not add up to the new data");
  FUZZ_CHECK((entries == 0) == new_data.empty(), "entries for empty new data, or none for new data");
}

// The stream compressed into an anonymous file, then read back through the
// decoder and applied.
Bytes through_container(ByteSpan old_data, ByteSpan stream) {
  int fd = ::memfd_create("patch", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FileHandle file(fd);
  {
    auto writer = OutputWriter::over(FileHandle(::dup(fd)));
    FUZZ_CHECK(writer.ok(), "writer");
    auto encoder = create_encoder(*writer);
    FUZZ_CHECK(encoder.ok(), "encoder: " + encoder.error().text());
    // Entry by entry sizes are what the diff hands over; halves will do.
    const std::size_t half = stream.size() / 2;
    FUZZ_CHECK(encoder->write_all(stream.first(half)).ok(), "encoder write");
    FUZZ_CHECK(encoder->write_all(stream.subspan(half)).ok(), "encoder write");
    auto finished = finish_encoder(std::move(encoder).value());
    FUZZ_CHECK(finished.ok(), "finish: " + finished.error().text());
    FUZZ_CHECK(writer->close().ok(), "close");
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  auto decoder = create_decoder(std::move(file));
  FUZZ_CHECK(decoder.ok(), "decoder: " + decoder.error().text());
  ByteBuffer output;
  const IoResult<> applied = apply_patch(old_data, *decoder, output);
  FUZZ_CHECK(applied.ok(), "applying the decoded patch failed: " + describe(applied));
  return Bytes(output.data(), output.data() + output.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  const std::uint8_t flags = input.byte();
  const ByteSpan old_view = input.take(input.u16());
  // Copies of their own, so that reads past either show under ASan.
  const Bytes old_data(old_view.begin(), old_view.end());
  const Bytes new_data(input.rest().begin(), input.rest().end());

  VectorSink sink;
  const IoResult<> diffed = diff_bytes(ByteSpan(old_data), ByteSpan(new_data), sink);
  FUZZ_CHECK(diffed.ok(), "diff failed: " + describe(diffed));
  const Bytes stream = sink.stream();
  check_stream_shape(ByteSpan(old_data), ByteSpan(new_data), ByteSpan(stream));

  auto source = MemorySource::with_pattern(ByteSpan(stream), flags & 0xF0);
  ByteBuffer output;
  const IoResult<> applied = apply_patch(ByteSpan(old_data), source, output);
  FUZZ_CHECK(applied.ok(), "applying the diff's own stream failed: " + describe(applied));
  FUZZ_CHECK(Bytes(output.data(), output.data() + output.size()) == new_data, "round trip changed the new data");

  if ((flags & 1) != 0) {
    FUZZ_CHECK(through_container(ByteSpan(old_data), ByteSpan(stream)) == new_data,
               "round trip through the container changed the new data");
  }
  return 0;
}
