// The compressed patch container: a patch file is a zstd stream whose
// decompressed bytes are the patch stream, with nothing around it.
//
// `PatchEncoder` is the sink the diff engine writes the patch stream into; it
// compresses as it goes (by default level 3, one frame, no checksum, no
// dictionary; see `EncoderOptions`) and
// hands compressed bytes to a sink (an `OutputWriter`, a memory buffer) that the caller owns and keeps
// alive until the encoder is released. `PatchDecoder` is the source the patch
// engine reads from; it owns the open patch file and decompresses on demand,
// reading any number of consecutive frames as one stream.
//
// Both are move-only and used by one thread at a time. Releasing an
// unfinished encoder frees its context and drops the compressed bytes not
// yet handed over; releasing a decoder frees its context and buffer and
// closes the file. Library failures become `IoError`s of kind Other carrying
// the library's error name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "io/file.h"
#include "io/output.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace bindelta {

inline constexpr std::size_t kPendingSize = 32768;

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx_s* context) const;
};
struct DecompressionContextDeleter {
  void operator()(ZSTD_DCtx_s* context) const;
};

// Where a context comes from; replaceable so that tests can make creation
// fail.
using CompressionContextFactory = ZSTD_CCtx_s* (*)();
using DecompressionContextFactory = ZSTD_DCtx_s* (*)();

class PatchEncoder;
class PatchDecoder;

inline constexpr int kDefaultLevel = 3;
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 22;
// The largest window a decoder with the library's default limits accepts
// (2^27 bytes); no level writes a frame that needs more.
inline constexpr int kMaxWindowLog = 27;

struct EncoderOptions {
  int level = kDefaultLevel;  // kMinLevel to kMaxLevel
  bool checksum = false;      // the frame ends with the content checksum
  // Polled at every compression step; a stopped control fails the write
  // or the finish with `aborted()`.
  Control* control = nullptr;
};

// An encoder writing into `writer`. A context the library cannot create
// gives "zstd returned null pointer when creating new context". With the
// default options the context gets the level and nothing else; levels 19
// to 21 also get level 22's search depth.
IoResult<PatchEncoder> create_encoder(ByteSink& writer);
IoResult<PatchEncoder> create_encoder(ByteSink& writer, const EncoderOptions& options);
IoResult<PatchEncoder> create_encoder(ByteSink& writer, CompressionContextFactory factory,
                                      const EncoderOptions& options = {});

// Ends the frame and hands every compressed byte to the writer, which is not
// flushed. The encoder is released either way.
IoResult<> finish_encoder(PatchEncoder&& encoder);

class PatchEncoder final : public ByteSink {
 public:
  // A moved-from encoder counts as finished.
  PatchEncoder(PatchEncoder&& other) noexcept;
  PatchEncoder& operator=(PatchEncoder&& other) noexcept;
  PatchEncoder(const PatchEncoder&) = delete;
  PatchEncoder& operator=(const PatchEncoder&) = delete;
  ~PatchEncoder() override = default;

  // Compresses all of `data`. The compressed bytes of the last library step
  // stay pending until the next write or the finish. A write of zero bytes
  // returns at once. After an error nothing more should be written; a write
  // to a moved-from encoder fails with "encoder is finished".
  IoResult<> write_all(ByteSpan data) override;

 private:
  friend IoResult<PatchEncoder> create_encoder(ByteSink&, CompressionContextFactory, const EncoderOptions&);
  friend IoResult<> finish_encoder(PatchEncoder&&);

  PatchEncoder(std::unique_ptr<ZSTD_CCtx_s, CompressionContextDeleter> context, ByteSink& writer,
               std::unique_ptr<std::uint8_t[]> pending, Control* control);
  // Hands the pending bytes to the writer; the writer takes them whole (a
  // step yields at most kPendingSize bytes, which its buffer holds).
  IoResult<> drain();

  std::unique_ptr<ZSTD_CCtx_s, CompressionContextDeleter> context_;
  ByteSink* writer_;
  std::unique_ptr<std::uint8_t[]> pending_;  // kPendingSize bytes
  std::size_t pending_length_ = 0;
  bool finished_ = false;  // the frame was ended, or the encoder moved from
  Control* control_ = nullptr;
};

// Takes the file. On failure the file is closed and the error is returned.
IoResult<PatchDecoder> create_decoder(FileHandle file);
IoResult<PatchDecoder> create_decoder(FileHandle file, DecompressionContextFactory factory);
// A decoder of `first` (at most ZSTD_DStreamInSize() bytes, copied) and then
// of what is read from the file: for a file read once whose first bytes
// have been looked at.
IoResult<PatchDecoder> create_decoder(FileHandle file, ByteSpan first);
// A decoder of the bytes of `data`, which must outlive it; they are read in
// the same steps as a file's.
IoResult<PatchDecoder> create_decoder(ByteSpan data);

class PatchDecoder final : public ByteSource {
 public:
  // A moved-from decoder reads as an ended stream.
  PatchDecoder(PatchDecoder&& other) noexcept;
  PatchDecoder& operator=(PatchDecoder&& other) noexcept;
  PatchDecoder(const PatchDecoder&) = delete;
  PatchDecoder& operator=(const PatchDecoder&) = delete;
  ~PatchDecoder() override = default;

  // Decompresses into `dst`: the count written (at least 1 for a non-empty
  // span), 0 at the end of the stream, or an error. The file ending inside
  // a frame gives "incomplete frame" (UnexpectedEof); an interrupted system
  // read is repeated. An empty `dst` reads nothing and returns 0.
  IoResult<std::size_t> read(MutableByteSpan dst) override;

  // How many bytes of the file have been read so far.
  std::uint64_t consumed() const { return consumed_; }

  // From now on, a read that needs more of the file first asks `control`
  // (null: nobody), and fails with aborted() once it is stopped.
  void watch(const Control* control) { control_ = control; }

 private:
  friend IoResult<PatchDecoder> create_decoder(FileHandle, DecompressionContextFactory);
  friend IoResult<PatchDecoder> create_decoder(ByteSpan);
  friend IoResult<PatchDecoder> create_decoder(FileHandle, ByteSpan);
  // The next bytes of the input (the file's, or the memory's), at most
  // input_capacity_ of them, into input_.
  IoResult<std::size_t> fill();

  enum class State { Reading, PastEnd, Finished };

  PatchDecoder(std::unique_ptr<ZSTD_DCtx_s, DecompressionContextDeleter> context,
               FileHandle file, std::unique_ptr<std::uint8_t[]> input, std::size_t capacity);

  std::unique_ptr<ZSTD_DCtx_s, DecompressionContextDeleter> context_;
  FileHandle file_;
  std::unique_ptr<std::uint8_t[]> input_;  // input_capacity_ bytes
  std::size_t input_capacity_ = 0;
  std::size_t input_length_ = 0;  // bytes read from the file into input_
  std::size_t input_position_ = 0;  // first of them not yet given to the library
  State state_ = State::Reading;
  bool frame_finished_ = false;  // the last step reported a frame's end
  std::uint64_t consumed_ = 0;
  const Control* control_ = nullptr;
  ByteSpan memory_{};  // the input, for a decoder of bytes in memory
  bool in_memory_ = false;
};

}  // namespace bindelta
