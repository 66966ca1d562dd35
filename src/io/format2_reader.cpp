#include "io/format2_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/sha256.h"
#include "io/format2_file.h"

namespace bindelta {

namespace {

IoError invalid() { return IoError(IoErrorKind::InvalidData); }

// Far more than any well-formed header's payload takes; a longer one is
// malformed (bytes left over), which it is told without reading it.
constexpr std::size_t kMaxPayload = 1024;
// The pieces the file is hashed in.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;
// Each stream's reader of the file.
constexpr std::size_t kStreamWindow = std::size_t{256} << 10;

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

// One stream's frame, decoded as it is read.
class FrameSource final : public ByteSource {
 public:
  FrameSource(std::unique_ptr<PositionedSource> file, std::unique_ptr<ZSTD_DCtx, DContextFree> context,
              std::uint64_t offset, std::uint64_t frame_size, std::uint64_t raw_size)
      : file_(std::move(file)), context_(std::move(context)), offset_(offset), end_(offset + frame_size),
        left_(raw_size) {}

  IoResult<std::size_t> read(MutableByteSpan dst) override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
    if (want == 0) return std::size_t{0};
    ZSTD_outBuffer out{dst.data(), want, 0};
    while (out.pos == 0 && !ended_) BD_TRY(step(out));
    // A frame that ended must have given exactly its length and used
    // exactly its bytes.
    if (ended_ && (out.pos != left_ || offset_ != end_)) return invalid();
    left_ -= out.pos;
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
    return out.pos;
  }

 private:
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
  bool ended_ = false;
};

class FileStreams final : public Format2Streams {
 public:
  std::array<ByteSource*, kFormat2Streams> sources() override {
    std::array<ByteSource*, kFormat2Streams> out{};
    for (std::size_t s = 0; s < kFormat2Streams; ++s) out[s] = streams_[s].get();
    return out;
  }
  std::array<std::unique_ptr<ByteSource>, kFormat2Streams> streams_;
};

}  // namespace

IoResult<Format2Header> read_format2_header(PositionedSource& file, const Control* control) {
  const std::uint64_t size = file.size();
  std::uint8_t probe[kFormatProbeSize] = {};
  if (size < kFormatProbeSize) return invalid();
  BD_TRY(read_at(file, 0, probe));
  if (!is_format2(ByteSpan(probe))) return invalid();
  const std::uint32_t payload_size = get_u32_le(probe + 4);
  if (payload_size > size - kSkippableHeaderSize) return IoError(IoErrorKind::UnexpectedEof);
  if (payload_size > kMaxPayload) return invalid();
  std::uint8_t payload[kMaxPayload];
  BD_TRY(read_at(file, kSkippableHeaderSize, MutableByteSpan(payload, payload_size)));
  auto decoded = decode_format2_payload(ByteSpan(payload, payload_size));
  if (!decoded) return invalid();
  const Format2Header& header = *decoded;

  // The frames fill the rest of the file exactly.
  const std::uint64_t body_start = kSkippableHeaderSize + payload_size;
  const std::uint64_t body_size = size - body_start;
  std::uint64_t frames_size = 0;
  for (std::uint64_t frame : header.frame_size) {
    if (__builtin_add_overflow(frames_size, frame, &frames_size)) return invalid();
  }
  if (frames_size > body_size) return IoError(IoErrorKind::UnexpectedEof);
  if (frames_size < body_size) return invalid();
  Sha256 check;
  check.update(ByteSpan(payload, payload_size - kFormat2CheckSize));
  for (std::uint64_t at = body_start; at < size;) {
    if (stopped(control)) return aborted();
    BD_ASSIGN(ByteSpan piece, file.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, size - at))));
    check.update(piece);
    at += piece.size();
  }
  const Sha256Digest digest = check.finish();
  if (!std::equal(header.check.begin(), header.check.end(), digest.begin())) return invalid();
  // A prefix only for extra bytes that have a frame.
  if (header.extra_prefix && (header.frame_size[kExtraBytes] == 0 ||
                              header.frame_size[kExtraBytes] == header.raw_size[kExtraBytes])) {
    return invalid();
  }
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    if (header.raw_size[s] > format2_stream_limit(static_cast<Format2Stream>(s), header.new_size)) return invalid();
  }
  return *decoded;
}

IoResult<std::unique_ptr<Format2Streams>> Format2Streams::open(const PositionedSource& file,
                                                               const Format2Header& header, ByteSpan prefix) {
  std::unique_ptr<FileStreams> streams(new (std::nothrow) FileStreams);
  if (!streams) return IoError(IoErrorKind::OutOfMemory);
  std::uint64_t frames_size = 0;
  for (std::uint64_t size : header.frame_size) frames_size += size;
  std::uint64_t at = file.size() - frames_size;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const std::uint64_t size = header.frame_size[s];
    if (size == 0) continue;
    std::unique_ptr<PositionedSource> reader = file.another(kStreamWindow);
    if (!reader) return IoError(IoErrorKind::OutOfMemory);
    if (size == header.raw_size[s]) {
      streams->streams_[s].reset(new (std::nothrow) StoredSource(std::move(reader), at, size));
    } else {
      std::unique_ptr<ZSTD_DCtx, DContextFree> context(ZSTD_createDCtx());
      if (!context) return IoError(IoErrorKind::Other, "zstd returned null pointer when creating new context");
      if (s == kExtraBytes && header.extra_prefix && !prefix.empty()) {
        const std::size_t r = ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
        if (ZSTD_isError(r)) return IoError(IoErrorKind::Other, ZSTD_getErrorName(r));
      }
      streams->streams_[s].reset(new (std::nothrow)
                                     FrameSource(std::move(reader), std::move(context), at, size, header.raw_size[s]));
    }
    if (!streams->streams_[s]) return IoError(IoErrorKind::OutOfMemory);
    at += size;
  }
  return std::unique_ptr<Format2Streams>(std::move(streams));
}

}  // namespace bindelta
