#include "patch/apply_patch.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "common/memory.h"
#include "common/patch_stream.h"
#include "common/positioned_source.h"

namespace bindelta {

namespace {

constexpr std::size_t kHeaderSize = kControlEntrySize;

// Fills the 24-byte header. false: the stream ended cleanly before its first
// byte.
IoResult<bool> read_header(ByteSource& stream, std::uint8_t (&header)[kHeaderSize]) {
  std::size_t have = 0;
  while (have < kHeaderSize) {
    BD_ASSIGN(std::size_t got, stream.read(MutableByteSpan(header + have, kHeaderSize - have)));
    if (got == 0) {
      if (have == 0) return false;
      return IoError(IoErrorKind::UnexpectedEof);
    }
    have += got;
  }
  return true;
}

// dst[i] += src[i] (mod 256). Whole blocks of a fixed width are written as
// inner loops of known length so that the compiler turns them into vector
// code even at its cheapest vectorisation setting.
void add_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t count) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) dst[i + j] = static_cast<std::uint8_t>(dst[i + j] + src[i + j]);
  }
  for (; i < count; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] + src[i]);
}

// Where the rebuilt bytes go: the end of a growing buffer.
class AppendOutput {
 public:
  AppendOutput(ByteBuffer& buffer, std::uint64_t limit) : buffer_(buffer), limit_(limit) {}

  // Room for up to `want` (> 0) more bytes, at least one; the output never
  // grows past `limit` bytes in all (apply_entries keeps it within).
  IoResult<MutableByteSpan> space(std::uint64_t want) {
    if (buffer_.free_space() == 0) {
      const std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{buffer_.capacity()} * 2, 8192);
      const std::uint64_t capacity = std::min(grown, std::max<std::uint64_t>(limit_, buffer_.size() + 1));
      if (capacity > SIZE_MAX || buffer_.capacity() > SIZE_MAX / 2) return IoError(IoErrorKind::OutOfMemory);
      BD_TRY(buffer_.reserve(static_cast<std::size_t>(capacity)));
    }
    const MutableByteSpan free = buffer_.free_span();
    return free.first(static_cast<std::size_t>(std::min<std::uint64_t>(free.size(), want)));
  }
  // The first `count` bytes of the last space are final.
  void commit(std::size_t count) { buffer_.commit(count); }
  std::uint64_t produced() const { return buffer_.size(); }

 private:
  ByteBuffer& buffer_;
  std::uint64_t limit_;
};

// Where the rebuilt bytes go: a sink, in pieces of kOutputPiece bytes
// gathered in a buffer of that size.
class SinkOutput {
 public:
  SinkOutput(ByteSink& sink, std::uint8_t* buffer) : sink_(sink), buffer_(buffer) {}

  IoResult<MutableByteSpan> space(std::uint64_t want) {
    if (length_ == kOutputPiece) BD_TRY(flush());
    return MutableByteSpan(buffer_ + length_,
                           static_cast<std::size_t>(std::min<std::uint64_t>(kOutputPiece - length_, want)));
  }
  void commit(std::size_t count) { length_ += count; }
  std::uint64_t produced() const { return flushed_ + length_; }
  IoResult<> flush() {
    BD_TRY(sink_.write_all(ByteSpan(buffer_, length_)));
    flushed_ += length_;
    length_ = 0;
    return ok();
  }

 private:
  ByteSink& sink_;
  std::uint8_t* buffer_;
  std::size_t length_ = 0;
  std::uint64_t flushed_ = 0;
};

// Where the rebuilt bytes go: a comparison with the expected data, through
// a small buffer, so that nothing the size of the data is built.
class CompareOutput {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 18;

  CompareOutput(ByteSpan expected, std::uint8_t* chunk) : expected_(expected), chunk_(chunk) {}

  IoResult<MutableByteSpan> space(std::uint64_t want) {
    return MutableByteSpan(chunk_, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want)));
  }
  void commit(std::size_t count) {
    if (equal_) {
      const std::uint64_t left = expected_.size() - position_;
      equal_ = count <= left && std::memcmp(chunk_, expected_.data() + position_, count) == 0;
    }
    position_ += count;
  }
  std::uint64_t produced() const { return position_; }
  // Whether everything committed matched and the expected data is used up.
  bool matches() const { return equal_ && position_ == expected_.size(); }

 private:
  ByteSpan expected_;
  std::uint8_t* chunk_;
  std::uint64_t position_ = 0;
  bool equal_ = true;
};

// The control of one application, polled as the output grows.
class Watch {
 public:
  explicit Watch(Control* control) : control_(control) {}
  // Whether to give up, now that `produced` bytes exist.
  bool halt(std::uint64_t produced) {
    if (control_ == nullptr || produced < next_) return false;
    next_ = produced + kApplyPollBytes;
    control_->advance(produced);
    return control_->poll();
  }
  // At an entry's start, where output may not grow for a while.
  bool halt_at_entry(std::uint64_t produced) {
    if (control_ == nullptr) return false;
    if (produced >= next_) return halt(produced);
    return control_->stopped();
  }
  // The most bytes to ask the stream for at once: while watched, no more
  // than lie between two polls, however much room the output has (a read
  // into a large buffer's free half would otherwise decode for long).
  std::uint64_t read_limit(std::uint64_t want) const {
    return control_ == nullptr ? want : std::min(want, kApplyPollBytes);
  }

 private:
  Control* control_;
  std::uint64_t next_ = 0;
};

// Copies exactly `count` stream bytes to `output`.
template <class Output>
IoResult<> copy_exact(ByteSource& stream, std::uint64_t count, Output& output, Watch& watch) {
  while (count > 0) {
    if (watch.halt(output.produced())) return aborted();
    BD_ASSIGN(MutableByteSpan space, output.space(watch.read_limit(count)));
    BD_ASSIGN(std::size_t got, stream.read(space));
    if (got == 0) return IoError(IoErrorKind::UnexpectedEof);
    output.commit(got);
    count -= got;
  }
  return {};
}

// Copies exactly `count` diff bytes to `output`, old[old_pos + i] added to
// the i-th of them on the way, while they are still in cache.
template <class Output>
IoResult<> add_exact(ByteSource& stream, std::uint64_t count, PositionedSource& old, std::uint64_t old_pos,
                     Output& output, Watch& watch) {
  while (count > 0) {
    if (watch.halt(output.produced())) return aborted();
    BD_ASSIGN(MutableByteSpan space, output.space(watch.read_limit(count)));
    BD_ASSIGN(ByteSpan from, old.view(old_pos, space.size()));
    BD_ASSIGN(std::size_t got, stream.read(space.first(from.size())));
    if (got == 0) return IoError(IoErrorKind::UnexpectedEof);
    add_bytes(space.data(), from.data(), got);
    old_pos += got;
    output.commit(got);
    count -= got;
  }
  return {};
}

template <class Output>
IoResult<> apply_entries(PositionedSource& old_data, ByteSource& stream, Output& output, std::uint64_t max_output,
                         Control* control) {
  Watch watch(control);
  std::uint64_t old_pos = 0;
  std::uint64_t produced = 0;
  for (;;) {
    if (watch.halt_at_entry(output.produced())) return aborted();
    std::uint8_t header[kHeaderSize];
    BD_ASSIGN(bool more, read_header(stream, header));
    if (!more) return {};
    const auto [diff_len, extra_len, seek] = decode_control(std::span<const std::uint8_t, kHeaderSize>(header));

    std::uint64_t entry_size = 0;
    if (__builtin_add_overflow(diff_len, extra_len, &entry_size)) return IoError(IoErrorKind::InvalidData);
    // Without a cap (UINT64_MAX) an entry's claimed length is left to the
    // reading, which reports a stream cut short as it always has. Under a
    // cap, a length with its sign bit set is no size at all (the writer never
    // makes a negative length): the stream is damaged, whatever the cap.
    if (max_output != UINT64_MAX && entry_size > max_output - produced) {
      if (((diff_len | extra_len) >> 63) != 0) return IoError(IoErrorKind::InvalidData);
      return output_too_large(max_output);
    }
    produced += entry_size;
    // A diff run outside the old data is reported once the entry's bytes
    // have been read, so that a stream cut short inside the entry reports
    // that first; its bytes are taken as they are.
    std::uint64_t old_end = 0;
    std::optional<IoError> range_error;
    if (__builtin_add_overflow(old_pos, diff_len, &old_end)) {
      range_error = IoError(IoErrorKind::InvalidData);
    } else if (old_end > old_data.size()) {
      range_error = IoError(IoErrorKind::UnexpectedEof);
    }
    if (range_error) {
      BD_TRY(copy_exact(stream, entry_size, output, watch));
      return std::move(*range_error);
    }
    BD_TRY(add_exact(stream, diff_len, old_data, old_pos, output, watch));
    BD_TRY(copy_exact(stream, extra_len, output, watch));

    // old_end <= old_data.size() fits in int64 on any real system.
    std::int64_t next = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(old_end), seek, &next) || next < 0) {
      return IoError(IoErrorKind::InvalidData);
    }
    old_pos = static_cast<std::uint64_t>(next);
  }
}

}  // namespace

IoError output_too_large(std::uint64_t max_output) {
  return IoError(IoErrorKind::Other,
                 "the patch gives more than the maximum output size of " + std::to_string(max_output) + " bytes")
      .as(Fault::TooLarge);
}

IoResult<> apply_patch(ByteSpan old_data, ByteSource& stream, ByteBuffer& output, std::uint64_t max_output,
                       Control* control) {
  AppendOutput out(output, max_output == UINT64_MAX ? UINT64_MAX : output.size() + max_output);
  BytesAt old(old_data);
  return apply_entries(old, stream, out, max_output, control);
}

IoResult<std::uint64_t> apply_patch(PositionedSource& old_data, ByteSource& stream, ByteSink& sink,
                                    std::uint64_t max_output, Control* control) {
  const auto buffer = try_make_array<std::uint8_t>(kOutputPiece);
  if (!buffer) return IoError(IoErrorKind::OutOfMemory);
  SinkOutput out(sink, buffer.get());
  BD_TRY(apply_entries(old_data, stream, out, max_output, control));
  BD_TRY(out.flush());
  return out.produced();
}

IoResult<bool> patch_matches(ByteSpan old_data, ByteSource& stream, ByteSpan expected, std::uint64_t max_output,
                             Control* control) {
  const auto chunk = try_make_array<std::uint8_t>(CompareOutput::kChunk);
  if (!chunk) return IoError(IoErrorKind::OutOfMemory);
  CompareOutput out(expected, chunk.get());
  BytesAt old(old_data);
  BD_TRY(apply_entries(old, stream, out, max_output, control));
  return out.matches();
}

}  // namespace bindelta
