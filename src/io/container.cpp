/*
 * Compresses a byte stream into one zstd frame and decompresses frames back, in steps bounded by
 * fixed buffers. On the way out, each step compresses into a pending buffer that is handed to the
 * sink before the next step reuses it, and finish_encoder ends the frame and hands over the rest.
 * On the way in, a small state machine refills an input buffer from a file or from memory and
 * returns output as soon as a step yields some. Creation sets up the library context completely
 * before the object exists, so a failure on the way releases what was already made.
 */
#include "io/container.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/memory.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

IoError library_error(std::size_t code) {
  return IoError(IoErrorKind::Other, ZSTD_getErrorName(code));
}

IoError null_context() {
  return IoError(IoErrorKind::Other, "zstd returned null pointer when creating new context");
}

ZSTD_CCtx* default_compression_context() { return ZSTD_createCCtx(); }
ZSTD_DCtx* default_decompression_context() { return ZSTD_createDCtx(); }

// Allocations that can fail report OutOfMemory instead of throwing.
std::unique_ptr<std::uint8_t[]> allocate(std::size_t size) { return try_make_array<std::uint8_t>(size); }

}  // namespace

void CompressionContextDeleter::operator()(ZSTD_CCtx_s* context) const { ZSTD_freeCCtx(context); }
void DecompressionContextDeleter::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

// ---------------------------------------------------------------------------
// Encoder

PatchEncoder::PatchEncoder(std::unique_ptr<ZSTD_CCtx_s, CompressionContextDeleter> context,
                           ByteSink& writer, std::unique_ptr<std::uint8_t[]> pending, Control* control)
    : context_(std::move(context)), writer_(&writer), pending_(std::move(pending)), control_(control) {}

// The source is left finished with nothing pending. A non-empty write to it then fails before its
// null context is reached, and finishing it has no frame to end.
PatchEncoder::PatchEncoder(PatchEncoder&& other) noexcept
    : context_(std::move(other.context_)),
      writer_(other.writer_),
      pending_(std::move(other.pending_)),
      pending_length_(std::exchange(other.pending_length_, 0)),
      finished_(std::exchange(other.finished_, true)),
      control_(other.control_) {}

// The context held before is freed and its pending bytes are dropped, not written, so an encoder
// whose output matters has to be finished before it is assigned to.
PatchEncoder& PatchEncoder::operator=(PatchEncoder&& other) noexcept {
  if (this != &other) {
    context_ = std::move(other.context_);
    writer_ = other.writer_;
    pending_ = std::move(other.pending_);
    pending_length_ = std::exchange(other.pending_length_, 0);
    finished_ = std::exchange(other.finished_, true);
    control_ = other.control_;
  }
  return *this;
}

// The search of level 22, given to levels from 19 up.
constexpr int kDeepSearchLevel = 19;
constexpr int kDeepSearchLog = 9;
constexpr int kDeepTargetLength = 999;

IoResult<PatchEncoder> create_encoder(ByteSink& writer) {
  return create_encoder(writer, default_compression_context);
}

IoResult<PatchEncoder> create_encoder(ByteSink& writer, const EncoderOptions& options) {
  return create_encoder(writer, default_compression_context, options);
}

// The context is owned from the moment the factory returns, so each early return frees it. The
// parameters are set here, before any data goes in, because they shape the frame that the first
// compression step starts.
IoResult<PatchEncoder> create_encoder(ByteSink& writer, CompressionContextFactory factory,
                                      const EncoderOptions& options) {
  std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter> context(factory());
  if (!context) return null_context();
  std::size_t r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level);
  if (ZSTD_isError(r)) return library_error(r);
  // The window the level picks for data of unknown size; capped so that any
  // decoder with default limits reads the frame.
  if (ZSTD_getCParams(options.level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog > kMaxWindowLog) {
    r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, kMaxWindowLog);
    if (ZSTD_isError(r)) return library_error(r);
  }
  // Levels 19 to 21 search as deep as level 22 does: 2^9 candidates for each
  // match (searchLog) and matches followed to any length (targetLength) make
  // the patch of an executable about 1% and of a text about 3% smaller, for
  // up to four times the compression time. Their window and tables stay the
  // level's own, so the memory is the same and a reader needs nothing more.
  // Level 22 has these values already.
  if (options.level >= kDeepSearchLevel && options.level < kMaxLevel) {
    r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_searchLog, kDeepSearchLog);
    if (ZSTD_isError(r)) return library_error(r);
    r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_targetLength, kDeepTargetLength);
    if (ZSTD_isError(r)) return library_error(r);
  }
  if (options.checksum) {
    r = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r)) return library_error(r);
  }
  static const std::uint8_t kNoDictionary[1] = {};
  // Size 0 means that no dictionary is used; the one-byte array only provides a non-null pointer.
  r = ZSTD_CCtx_loadDictionary(context.get(), kNoDictionary, 0);
  if (ZSTD_isError(r)) return library_error(r);
  auto pending = allocate(kPendingSize);
  if (!pending) return IoError(IoErrorKind::OutOfMemory);
  return PatchEncoder(std::move(context), writer, std::move(pending), options.control);
}

// The length is zeroed before the write, so a failed write does not leave the same bytes to be
// handed over again. With nothing pending the writer gets an empty span.
IoResult<> PatchEncoder::drain() {
  static_assert(kPendingSize < kOutputBufferSize);
  const std::size_t length = std::exchange(pending_length_, 0);
  return writer_->write_all(ByteSpan(pending_.get(), length));
}

// Each round hands over the previous step's output first, because the step writes into the same
// buffer from its start. The output of the last round stays in pending_, and the library may hold
// more input that it has not yet turned into output; finish_encoder brings out both.
IoResult<> PatchEncoder::write_all(ByteSpan data) {
  // ZSTD_compressStream ends no frame (it never returns 0), so one frame
  // takes every write.
  while (!data.empty()) {
    // Checked inside the loop, so an empty write succeeds even on a finished encoder.
    if (finished_) return IoError(IoErrorKind::Other, "encoder is finished");
    if (poll(control_)) return aborted();
    BD_TRY(drain());
    ZSTD_outBuffer out{pending_.get(), kPendingSize, 0};
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    const std::size_t r = ZSTD_compressStream(context_.get(), &out, &in);
    if (ZSTD_isError(r)) return library_error(r);
    pending_length_ = out.pos;
    // A step may take only part of the input when the output buffer fills up; the rest goes into
    // the next round.
    data = data.subspan(in.pos);
  }
  return ok();
}

// Alternates between draining and asking the library for more of the frame's end. If 80000 bytes
// are still to come, for example, the steps can yield 32768, 32768 and 14464; the last one returns
// 0 and sets finished_, and one more round drains it before the function returns.
IoResult<> finish_encoder(PatchEncoder&& encoder) {
  // Everything the encoder holds is released with `self` on every way out.
  PatchEncoder self(std::move(encoder));
  for (;;) {
    BD_TRY(self.drain());
    // Must come after the drain, or the last piece of the frame would be lost. It also returns for
    // a moved-from encoder before the null context is used.
    if (self.finished_) return ok();
    if (poll(self.control_)) return aborted();
    ZSTD_outBuffer out{self.pending_.get(), kPendingSize, 0};
    const std::size_t r = ZSTD_endStream(self.context_.get(), &out);
    if (ZSTD_isError(r)) return library_error(r);
    self.pending_length_ = out.pos;
    // The library reports bytes left but produced none, so going round again could loop forever.
    if (r != 0 && out.pos == 0) return IoError(IoErrorKind::UnexpectedEof, "incomplete frame");
    self.finished_ = (r == 0);
  }
}

// ---------------------------------------------------------------------------
// Decoder

PatchDecoder::PatchDecoder(std::unique_ptr<ZSTD_DCtx_s, DecompressionContextDeleter> context,
                           FileHandle file, std::unique_ptr<std::uint8_t[]> input,
                           std::size_t capacity)
    : context_(std::move(context)),
      file_(std::move(file)),
      input_(std::move(input)),
      input_capacity_(capacity) {}

// The source is left in the Finished state, so reading it returns 0 without touching the context
// and buffer it no longer has.
PatchDecoder::PatchDecoder(PatchDecoder&& other) noexcept
    : context_(std::move(other.context_)),
      file_(std::move(other.file_)),
      input_(std::move(other.input_)),
      input_capacity_(std::exchange(other.input_capacity_, 0)),
      input_length_(std::exchange(other.input_length_, 0)),
      input_position_(std::exchange(other.input_position_, 0)),
      state_(std::exchange(other.state_, State::Finished)),
      frame_finished_(std::exchange(other.frame_finished_, false)),
      consumed_(std::exchange(other.consumed_, 0)),
      control_(std::exchange(other.control_, nullptr)),
      memory_(std::exchange(other.memory_, ByteSpan{})),
      in_memory_(std::exchange(other.in_memory_, false)) {}

PatchDecoder& PatchDecoder::operator=(PatchDecoder&& other) noexcept {
  if (this != &other) {
    context_ = std::move(other.context_);
    input_ = std::move(other.input_);
    file_ = std::move(other.file_);
    input_capacity_ = std::exchange(other.input_capacity_, 0);
    input_length_ = std::exchange(other.input_length_, 0);
    input_position_ = std::exchange(other.input_position_, 0);
    state_ = std::exchange(other.state_, State::Finished);
    frame_finished_ = std::exchange(other.frame_finished_, false);
    consumed_ = std::exchange(other.consumed_, 0);
    control_ = std::exchange(other.control_, nullptr);
    memory_ = std::exchange(other.memory_, ByteSpan{});
    in_memory_ = std::exchange(other.in_memory_, false);
  }
  return *this;
}

IoResult<PatchDecoder> create_decoder(FileHandle file) {
  return create_decoder(std::move(file), default_decompression_context);
}

// The input buffer has the size the library recommends for its input, and that capacity bounds
// each fill.
IoResult<PatchDecoder> create_decoder(FileHandle file, DecompressionContextFactory factory) {
  std::size_t capacity = ZSTD_DStreamInSize();
  auto input = allocate(capacity);
  if (!input) return IoError(IoErrorKind::OutOfMemory);
  std::unique_ptr<ZSTD_DCtx, DecompressionContextDeleter> context(factory());
  if (!context) return null_context();
  std::size_t r = ZSTD_initDStream(context.get());
  if (ZSTD_isError(r)) return library_error(r);
  static const std::uint8_t kNoDictionary[1] = {};
  r = ZSTD_DCtx_loadDictionary(context.get(), kNoDictionary, 0);
  if (ZSTD_isError(r)) return library_error(r);
  return PatchDecoder(std::move(context), std::move(file), std::move(input), capacity);
}

// Puts `first` into the input buffer as if fill() had just read it. The file must therefore be
// positioned right behind these bytes, and consumed_ starts at their count. When `first` is empty,
// position and length are both 0 and the first need for input goes to the file.
IoResult<PatchDecoder> create_decoder(FileHandle file, ByteSpan first) {
  BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(file), default_decompression_context));
  if (first.size() > decoder.input_capacity_) return IoError(IoErrorKind::InvalidInput);
  if (!first.empty()) std::memcpy(decoder.input_.get(), first.data(), first.size());
  decoder.input_length_ = first.size();
  decoder.consumed_ = first.size();
  return decoder;
}

// The file handle stays empty; in_memory_ makes fill() take its bytes from the span instead.
IoResult<PatchDecoder> create_decoder(ByteSpan data) {
  BD_ASSIGN(PatchDecoder decoder, create_decoder(FileHandle(), default_decompression_context));
  decoder.memory_ = data;
  decoder.in_memory_ = true;
  return decoder;
}

// Returns 0 at the end of the input, which read() takes as the end of the file. From memory, a
// capacity of 100 and 250 bytes left give 100, 100, 50 and then 0.
IoResult<std::size_t> PatchDecoder::fill() {
  if (!in_memory_) return read_some(file_.get(), MutableByteSpan(input_.get(), input_capacity_));
  const std::size_t count = std::min(input_capacity_, memory_.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (count != 0) std::memcpy(input_.get(), memory_.data(), count);
  memory_ = memory_.subspan(count);
  return count;
}

// Goes round until a step yields output, the input ends or something fails. A step can use up
// input without producing a byte, as with a frame header, and that must not be returned as 0,
// since 0 means the end of the stream.
IoResult<std::size_t> PatchDecoder::read(MutableByteSpan dst) {
  // With no room for output the library could stall on input it cannot use.
  if (dst.empty()) return std::size_t{0};
  // The first pass gives the library no input, so that output it still holds
  // from earlier input is delivered before more of the file is read.
  bool first_pass = true;
  for (;;) {
    switch (state_) {
      case State::Reading: {
        ZSTD_inBuffer in{input_.get(), 0, 0};
        if (!first_pass) {
          // Refills only when the library has taken every buffered byte, because fill() overwrites
          // the buffer from its start.
          if (input_position_ == input_length_) {
            // Only a refill asks the control, so after a stop the input already buffered is still
            // decoded.
            if (stopped(control_)) return aborted();
            BD_ASSIGN(input_length_, fill());
            input_position_ = 0;
            // Counts compressed bytes when they enter the buffer, which can be ahead of what the
            // library has used.
            consumed_ += input_length_;
          }
          in = ZSTD_inBuffer{input_.get() + input_position_, input_length_ - input_position_, 0};
          // Still nothing after a refill means that the input has ended; PastEnd decides whether
          // it ended at a frame's end or inside one.
          if (in.size == 0) {
            state_ = State::PastEnd;
            continue;
          }
        }
        first_pass = false;
        // The reset waits until there is more input. If the flag were cleared as soon as a frame
        // ended, a file that stops right there would be reported as incomplete.
        if (frame_finished_ && in.size != 0) {
          // What follows a finished frame is read as a new frame.
          std::size_t r = ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
          if (ZSTD_isError(r)) return library_error(r);
          frame_finished_ = false;
        }
        ZSTD_outBuffer out{dst.data(), dst.size(), 0};
        std::size_t r = ZSTD_decompressStream(context_.get(), &out, &in);
        if (ZSTD_isError(r)) return library_error(r);
        // 0 means that the frame is fully decoded and delivered. Other values leave the flag
        // alone, because a pass without input after a finished frame can return a hint above 0
        // though no new frame has begun.
        if (r == 0) frame_finished_ = true;
        input_position_ += in.pos;
        // May be less than dst holds, so a caller that wants the span full has to call again.
        // Unused input stays in the buffer for the next call.
        if (out.pos > 0) return out.pos;
        break;
      }
      case State::PastEnd:
        // An empty file also ends here, as no frame was ever finished. The state stays PastEnd, so
        // later reads with room for output give the same error.
        if (!frame_finished_) return IoError(IoErrorKind::UnexpectedEof, "incomplete frame");
        state_ = State::Finished;
        return std::size_t{0};
      case State::Finished:
        return std::size_t{0};
    }
  }
}

}  // namespace bindelta
