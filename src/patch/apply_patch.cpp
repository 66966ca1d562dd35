#include "patch/apply_patch.h"

#include <cstring>
#include <limits>

#include "diff/patch_stream.h"

namespace bindelta {

namespace {

constexpr std::size_t kHeaderSize = kControlEntrySize;

// Reads one read's worth, repeating interrupted calls.
IoResult<std::size_t> read_some(ByteSource& stream, MutableByteSpan dst) {
  for (;;) {
    auto got = stream.read(dst);
    if (got || !got.error().interrupted()) return got;
  }
}

// Fills the 24-byte header. false: the stream ended cleanly before its first
// byte.
IoResult<bool> read_header(ByteSource& stream, std::uint8_t (&header)[kHeaderSize]) {
  std::size_t have = 0;
  while (have < kHeaderSize) {
    BD_ASSIGN(std::size_t got, read_some(stream, MutableByteSpan(header + have, kHeaderSize - have)));
    if (got == 0) {
      if (have == 0) return false;
      return IoError(IoErrorKind::UnexpectedEof);
    }
    have += got;
  }
  return true;
}

// Appends exactly `count` stream bytes to `output`, growing it as they come.
IoResult<> append_exact(ByteSource& stream, std::uint64_t count, ByteBuffer& output) {
  while (count > 0) {
    if (output.free_space() == 0) BD_TRY(output.grow());
    MutableByteSpan free = output.free_span();
    std::size_t want = free.size() < count ? free.size() : static_cast<std::size_t>(count);
    BD_ASSIGN(std::size_t got, read_some(stream, free.first(want)));
    if (got == 0) return IoError(IoErrorKind::UnexpectedEof);
    output.commit(got);
    count -= got;
  }
  return {};
}

// dst[i] += src[i] (mod 256): one loop over two checked spans, vectorised.
void add_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] + src[i]);
}

}  // namespace

IoResult<> apply_patch(ByteSpan old_data, ByteSource& stream, ByteBuffer& output) {
  std::uint64_t old_pos = 0;
  for (;;) {
    std::uint8_t header[kHeaderSize];
    BD_ASSIGN(bool more, read_header(stream, header));
    if (!more) return {};
    const auto [diff_len, extra_len, seek] = decode_control(std::span<const std::uint8_t, kHeaderSize>(header));

    std::uint64_t entry_size = 0;
    if (__builtin_add_overflow(diff_len, extra_len, &entry_size)) return IoError(IoErrorKind::InvalidData);
    std::size_t start = output.size();
    BD_TRY(append_exact(stream, entry_size, output));

    std::uint64_t old_end = 0;
    if (__builtin_add_overflow(old_pos, diff_len, &old_end)) return IoError(IoErrorKind::InvalidData);
    if (old_end > old_data.size()) return IoError(IoErrorKind::UnexpectedEof);
    add_bytes(output.data() + start, old_data.data() + old_pos, static_cast<std::size_t>(diff_len));

    // old_end <= old_data.size() fits in int64 on any real system.
    std::int64_t next = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(old_end), seek, &next) || next < 0) {
      return IoError(IoErrorKind::InvalidData);
    }
    old_pos = static_cast<std::uint64_t>(next);
  }
}

}  // namespace bindelta
