#include "io/format2_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_format
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "common/memory.h"
#include "common/sha256.h"
#include "io/format2_file.h"

namespace bindelta {

namespace {

IoError invalid() { return IoError(IoErrorKind::InvalidData); }

// Far more than any well-formed header's payload takes; a longer one is
// malformed (bytes left over), which it is told without reading it.
constexpr std::size_t kMaxPayload = 1024;
// The pieces the file is hashed in, and the window of the reader that
// hashes it beside the streams.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;
constexpr std::size_t kCheckWindow = std::size_t{64} << 10;
// Each stream's reader of the file: one block of the file's reader, read
// 64 KiB at a time; the six of them and the check's hold well under 1 MiB.
constexpr std::size_t kStreamWindow = std::size_t{64} << 10;
// The decoders' estimates stop at the library's default bound of a window.
constexpr std::uint64_t kMaxEstimatedWindow = std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

IoResult<> read_at(PositionedSource& file, std::uint64_t position, MutableByteSpan dst) {
  for (std::size_t done = 0; done < dst.size();) {
    BD_ASSIGN(ByteSpan got, file.view(position + done, dst.size() - done));
    std::memcpy(dst.data() + done, got.data(), got.size());
    done += got.size();
  }
  return ok();
}

struct DContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One stream's bytes as they are stored in the file.
class StoredSource final : public ByteSource {
 public:
  StoredSource(std::unique_ptr<PositionedSource> file, std::uint64_t offset, std::uint64_t size)
      : file_(std::move(file)), offset_(offset), left_(size) {}
  IoResult<std::size_t> read(MutableByteSpan dst) override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
    if (want == 0) return std::size_t{0};
    BD_TRY(read_at(*file_, offset_, dst.first(want)));
    offset_ += want;
    left_ -= want;
    return want;
  }

 private:
  std::unique_ptr<PositionedSource> file_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// One stream's frames, decoded as they are read. In a one body the frames
// hold every stream: a stream's source skips the ones before it, and only
// the last one's bytes must end where the frames do (`exact`).
class FrameSource final : public ByteSource {
 public:
  // `prefixed`: the context refers to a prefix, which serves its first
  // frame only, so that the bytes must be that one frame.
  FrameSource(std::unique_ptr<PositionedSource> file, std::unique_ptr<ZSTD_DCtx, DContextFree> context,
              std::uint64_t offset, std::uint64_t frame_size, std::uint64_t raw_size, bool prefixed,
              std::uint64_t skip = 0, bool exact = true)
      : file_(std::move(file)), context_(std::move(context)), offset_(offset), end_(offset + frame_size),
        left_(raw_size), skip_(skip), prefixed_(prefixed), exact_(exact) {}

  IoResult<std::size_t> read(MutableByteSpan dst) override {
    while (skip_ > 0) {
      std::uint8_t scratch[4096];
      BD_ASSIGN(const std::size_t skipped,
                decode(MutableByteSpan(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(skip_, sizeof scratch)))));
      skip_ -= skipped;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
    if (want == 0) return std::size_t{0};
    BD_ASSIGN(const std::size_t got, decode(dst.first(want)));
    left_ -= got;
    if (!exact_) return got;
    // A frame that ended short of the length is followed by another; the
    // last must have given exactly the length and used exactly the bytes.
    if (ended_ && (left_ == 0 ? offset_ != end_ : !another_frame())) return invalid();
    if (left_ == 0 && !ended_) {
      // Full: the frame must end here, with no byte more to give.
      std::uint8_t spare = 0;
      for (;;) {
        ZSTD_outBuffer probe{&spare, 1, 0};
        BD_ASSIGN(const std::size_t r, step(probe));
        if (probe.pos != 0) return invalid();
        if (r == 0) break;
      }
      if (offset_ != end_) return invalid();
    }
    return got;
  }

 private:
  bool another_frame() const { return offset_ < end_ && !prefixed_; }

  // At least one byte into `dst` (not empty), from the frame under way or
  // the next one.
  IoResult<std::size_t> decode(MutableByteSpan dst) {
    ZSTD_outBuffer out{dst.data(), dst.size(), 0};
    while (out.pos == 0) {
      if (ended_) {
        if (!another_frame()) return invalid();
        ended_ = false;
      }
      BD_TRY(step(out));
    }
    return out.pos;
  }

  // One step of the library over the next bytes of the frame: its hint (0
  // at the frame's end). A step that can make no progress is a frame cut
  // short or damaged.
  IoResult<std::size_t> step(ZSTD_outBuffer& out) {
    ByteSpan input;
    if (offset_ < end_) {
      BD_ASSIGN(input, file_->view(offset_, static_cast<std::size_t>(std::min<std::uint64_t>(end_ - offset_, SIZE_MAX))));
    }
    const std::size_t before = out.pos;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const std::size_t r = ZSTD_decompressStream(context_.get(), &out, &in);
    if (ZSTD_isError(r)) return invalid();
    offset_ += in.pos;
    if (r == 0) {
      ended_ = true;
      return r;
    }
    if (out.pos == before && in.pos == 0 && (offset_ == end_ || out.pos == out.size)) return invalid();
    return r;
  }

  std::unique_ptr<PositionedSource> file_;
  std::unique_ptr<ZSTD_DCtx, DContextFree> context_;
  std::uint64_t offset_;
  std::uint64_t end_;
  std::uint64_t left_;
  std::uint64_t skip_;
  bool prefixed_;
  bool exact_;
  bool ended_ = false;
};

// Layout 1's first stream, given with the guard in front as layout 0 has
// it, so that the join reads both layouts alike.
class GuardedSource final : public ByteSource {
 public:
  explicit GuardedSource(std::unique_ptr<ByteSource> rest) : rest_(std::move(rest)) {}
  IoResult<std::size_t> read(MutableByteSpan dst) override {
    if (at_ < kFormat2Guard.size()) {
      const std::size_t n = std::min(dst.size(), kFormat2Guard.size() - at_);
      std::memcpy(dst.data(), kFormat2Guard.data() + at_, n);
      at_ += n;
      return n;
    }
    return rest_->read(dst);
  }

 private:
  std::unique_ptr<ByteSource> rest_;
  std::size_t at_ = 0;
};

class FileStreams final : public Format2Streams {
 public:
  std::array<ByteSource*, kFormat2Streams> sources() override {
    std::array<ByteSource*, kFormat2Streams> out{};
    for (std::size_t s = 0; s < kFormat2Streams; ++s) out[s] = streams_[s].get();
    return out;
  }
  std::array<std::uint64_t, kFormat2Streams> sizes() const override { return sizes_; }
  std::uint64_t memory() const override { return memory_; }

  std::array<std::unique_ptr<ByteSource>, kFormat2Streams> streams_;
  std::array<std::uint64_t, kFormat2Streams> sizes_{};
  std::uint64_t memory_ = 0;
};

IoResult<std::unique_ptr<ZSTD_DCtx, DContextFree>> new_context(bool magicless) {
  std::unique_ptr<ZSTD_DCtx, DContextFree> context(ZSTD_createDCtx());
  if (!context) return IoError(IoErrorKind::Other, "zstd returned null pointer when creating new context");
  const std::size_t r =
      ZSTD_DCtx_setParameter(context.get(), ZSTD_d_format, magicless ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1);
  if (ZSTD_isError(r)) return IoError(IoErrorKind::Other, ZSTD_getErrorName(r));
  return context;
}

// Where a source finds its bytes: `size` bytes of the file at `at`,
// stored as they are or frames, of which the source gives `raw_size`
// after the first `skip` (in a one body, those of the streams before it);
// `exact`: the last source of these bytes, which must end with it.
struct Piece {
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  bool stored = false;
  std::uint64_t raw_size = 0;
  std::uint64_t skip = 0;
  bool exact = true;
};

// What the decoder of `piece`'s frames holds at most: the library's
// estimate for the window its first frame's header asks for, that window
// no larger than what the decoder decodes (its buffers fill only as far as
// that; in a one body, the streams before the source's too). A header that
// does not decode counts nothing here; the decoder fails on it.
IoResult<std::uint64_t> decoder_memory(PositionedSource& reader, bool magicless, const Piece& piece) {
  std::uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size, sizeof head));
  BD_TRY(read_at(reader, piece.at, MutableByteSpan(head, length)));
  ZSTD_frameHeader frame;
  if (ZSTD_getFrameHeader_advanced(&frame, head, length, magicless ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1) != 0) {
    return std::uint64_t{0};
  }
  const std::uint64_t window =
      std::min<std::uint64_t>({frame.windowSize, saturated_sum(piece.skip, piece.raw_size), kMaxEstimatedWindow});
  return std::uint64_t{ZSTD_estimateDStreamSize(static_cast<std::size_t>(window))};
}

IoResult<std::unique_ptr<ByteSource>> piece_source(const PositionedSource& file, bool magicless, const Piece& piece,
                                                   ByteSpan prefix, std::uint64_t& memory) {
  std::unique_ptr<PositionedSource> reader = file.another(kStreamWindow);
  if (!reader) return IoError(IoErrorKind::OutOfMemory);
  memory = saturated_sum(memory, kStreamWindow);
  if (!piece.stored) {
    BD_ASSIGN(const std::uint64_t decoder, decoder_memory(*reader, magicless, piece));
    memory = saturated_sum(memory, decoder);
  }
  std::unique_ptr<ByteSource> source;
  if (piece.stored) {
    source.reset(new (std::nothrow) StoredSource(std::move(reader), piece.at + piece.skip, piece.raw_size));
  } else {
    BD_ASSIGN(auto context, new_context(magicless));
    if (!prefix.empty()) {
      const std::size_t r = ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
      if (ZSTD_isError(r)) return IoError(IoErrorKind::Other, ZSTD_getErrorName(r));
    }
    source.reset(new (std::nothrow) FrameSource(std::move(reader), std::move(context), piece.at, piece.size,
                                                piece.raw_size, !prefix.empty(), piece.skip, piece.exact));
  }
  if (!source) return IoError(IoErrorKind::OutOfMemory);
  return source;
}

}  // namespace

IoResult<Format2Header> read_format2_header_unchecked(PositionedSource& file, std::uint32_t& payload_size) {
  const std::uint64_t size = file.size();
  std::uint8_t probe[kFormatProbeSize] = {};
  if (size < kFormatProbeSize) return invalid();
  BD_TRY(read_at(file, 0, probe));
  if (!is_format2(ByteSpan(probe))) return invalid();
  payload_size = get_u32_le(probe + 4);
  if (payload_size > size - kSkippableHeaderSize) return IoError(IoErrorKind::UnexpectedEof);
  if (payload_size > kMaxPayload) return invalid();
  std::uint8_t payload[kMaxPayload];
  BD_TRY(read_at(file, kSkippableHeaderSize, MutableByteSpan(payload, payload_size)));
  auto decoded = decode_format2_payload(ByteSpan(payload, payload_size));
  if (!decoded) return invalid();
  Format2Header& header = *decoded;

  // The frames fill the rest of the file exactly.
  const std::uint64_t body_start = kSkippableHeaderSize + payload_size;
  const std::uint64_t body_size = size - body_start;
  if (header.one_body) {
    header.frame_size[kDiffLens] = body_size;
    std::uint64_t raw = 0;
    for (std::uint64_t stream : header.raw_size) {
      if (__builtin_add_overflow(raw, stream, &raw)) return invalid();
    }
    if (raw == 0 || body_size == 0) return invalid();
  }
  std::uint64_t frames_size = 0;
  for (std::uint64_t frame : header.frame_size) {
    if (__builtin_add_overflow(frames_size, frame, &frames_size)) return invalid();
  }
  if (frames_size > body_size) return IoError(IoErrorKind::UnexpectedEof);
  if (frames_size < body_size) return invalid();
  if (header.layout1) {
    // What a first-format reader meets after the header must be no frame.
    std::uint8_t first = 0;
    if (body_size == 0) return invalid();
    BD_TRY(read_at(file, body_start, MutableByteSpan(&first, 1)));
    if ((first & kFirstByteClear) != 0) return invalid();
  }
  if (!format2_header_consistent(header)) return invalid();
  return *decoded;
}

namespace {

// The check over `file` (payload `payload_size` bytes long): the payload
// but its last 8 bytes, then the body, hashed in pieces between which a
// stopped `control` or `cancel` ends the reading with aborted().
IoResult<> check_file(PositionedSource& file, std::uint32_t payload_size, const Control* control,
                      const std::atomic<bool>* cancel) {
  std::uint8_t payload[kMaxPayload];
  BD_TRY(read_at(file, kSkippableHeaderSize, MutableByteSpan(payload, payload_size)));
  Sha256 check;
  check.update(ByteSpan(payload, payload_size - kFormat2CheckSize));
  const std::uint64_t size = file.size();
  for (std::uint64_t at = kSkippableHeaderSize + payload_size; at < size;) {
    if (stopped(control) || (cancel != nullptr && cancel->load(std::memory_order_relaxed))) return aborted();
    BD_ASSIGN(ByteSpan piece, file.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, size - at))));
    check.update(piece);
    at += piece.size();
  }
  const Sha256Digest digest = check.finish();
  if (!std::equal(payload + payload_size - kFormat2CheckSize, payload + payload_size, digest.begin())) {
    return invalid();
  }
  return ok();
}

}  // namespace

IoResult<Format2Header> read_format2_header(PositionedSource& file, const Control* control) {
  std::uint32_t payload_size = 0;
  BD_ASSIGN(const Format2Header header, read_format2_header_unchecked(file, payload_size));
  BD_TRY(check_file(file, payload_size, control, nullptr));
  return header;
}

Format2Check::Format2Check(const PositionedSource& file, std::uint32_t payload_size, const Control* control)
    : file_(file), payload_size_(payload_size), control_(control), reader_(file.another(kCheckWindow)) {
  if (!reader_) return;
  try {
    thread_ = std::thread([this] { run(*reader_); });
  } catch (const std::system_error&) {
  }
}

Format2Check::~Format2Check() {
  cancel_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void Format2Check::run(PositionedSource& reader) { result_ = check_file(reader, payload_size_, control_, &cancel_); }

IoResult<> Format2Check::get() {
  if (!done_) {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      std::unique_ptr<PositionedSource> own = reader_ ? std::move(reader_) : file_.another(kCheckWindow);
      if (!own) return IoError(IoErrorKind::OutOfMemory);
      run(*own);
    }
    done_ = true;
  }
  if (!result_) return IoError(result_.error());
  return ok();
}

IoResult<std::unique_ptr<Format2Streams>> Format2Streams::open(const PositionedSource& file,
                                                               const Format2Header& header, ByteSpan prefix) {
  std::unique_ptr<FileStreams> streams(new (std::nothrow) FileStreams);
  if (!streams) return IoError(IoErrorKind::OutOfMemory);
  streams->sizes_ = header.raw_size;
  std::uint64_t frames_size = 0;
  for (std::uint64_t size : header.frame_size) frames_size += size;
  const std::uint64_t body = file.size() - frames_size;
  if (header.one_body) {
    // Each stream decodes the body from its start, to its own place in it
    // (the body is small where the writer makes one): no stream held whole.
    std::uint64_t raw = 0;
    std::size_t last = 0;
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      raw += header.raw_size[s];
      if (header.raw_size[s] != 0) last = s;
    }
    std::uint64_t skip = 0;
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      if (header.raw_size[s] == 0) continue;
      const Piece piece{body, frames_size, frames_size == raw, header.raw_size[s], skip, s == last};
      BD_ASSIGN(streams->streams_[s], piece_source(file, header.layout1, piece, ByteSpan(), streams->memory_));
      skip += header.raw_size[s];
    }
  } else {
    std::uint64_t at = body;
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      const std::uint64_t size = header.frame_size[s];
      if (size == 0) continue;
      const bool prefixed = s == kExtraBytes && header.extra_prefix;
      const Piece piece{at, size, size == header.raw_size[s], header.raw_size[s]};
      BD_ASSIGN(streams->streams_[s], piece_source(file, header.layout1, piece, prefixed ? prefix : ByteSpan(),
                                                      streams->memory_));
      at += size;
    }
  }
  if (header.layout1) {
    streams->streams_[kDiffLens].reset(new (std::nothrow) GuardedSource(std::move(streams->streams_[kDiffLens])));
    if (!streams->streams_[kDiffLens]) return IoError(IoErrorKind::OutOfMemory);
    streams->sizes_[kDiffLens] += kFormat2Guard.size();
  }
  return std::unique_ptr<Format2Streams>(std::move(streams));
}

}  // namespace bindelta
