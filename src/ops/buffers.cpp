/*
 * Runs the diff and patch engines on spans in memory and gathers the result in a ByteBuffer. In a
 * diff, the second format collects the whole search result in a splitter before writing, while the
 * first streams it through an encoder; both end in a BufferSink. Each operation polls its control
 * once more before reporting the result as a last phase.
 */
#include "ops/buffers.h"

#include <cstring>
#include <vector>

#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "common/patch_header1.h"
#include "io/container.h"
#include "ops/format2.h"
#include "ops/patch_files.h"

namespace bindelta {

namespace {

// Appends what it is given to a ByteBuffer.
class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(ByteBuffer& buffer) : buffer_(buffer) {}
  IoResult<> write_all(ByteSpan data) override {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (data.empty()) return ok();
    if (buffer_.free_space() < data.size()) {
      // Capacity doubles from at least 65536, so many small writes cause few reallocations: 100000
      // bytes into an empty buffer reserve 131072.
      std::size_t capacity = buffer_.capacity() < 65536 ? 65536 : buffer_.capacity();
      while (capacity - buffer_.size() < data.size()) {
        // Doubling beyond half of SIZE_MAX would wrap around.
        if (capacity > SIZE_MAX / 2) return IoError(IoErrorKind::OutOfMemory);
        capacity *= 2;
      }
      BD_TRY(buffer_.reserve(capacity));
    }
    std::memcpy(buffer_.free_span().data(), data.data(), data.size());
    buffer_.commit(data.size());
    return ok();
  }

 private:
  ByteBuffer& buffer_;
};

// The end of a call under a control: the result handed over, counted in
// its bytes.
void hand_over(Control* control, unsigned phase, std::size_t size) {
  if (control == nullptr) return;
  control->begin(phase, size);
  control->complete();
}

}  // namespace

IoResult<ByteBuffer> diff_buffers(ByteSpan old_data, ByteSpan new_data, const DiffOptions& options) {
  Control* control = options.control;
  ByteBuffer patch;
  BufferSink sink(patch);
  if (options.format == kFormat2) {
    StreamSplitter splitter(old_data);
    BD_TRY(diff_bytes(old_data, new_data, splitter, nullptr, nullptr, control));
    // The writer compares codings over whole streams, so they must be finished first.
    BD_TRY(splitter.finish());
    BD_TRY(write_format2_patch(old_data, splitter, options.level, sink, control));
  } else {
    if (options.header) {
      Format1Header header{old_data.size(), new_data.size(), {}, {}};
      BD_ASSIGN(header.old_hash, digest_of(old_data, control));
      BD_ASSIGN(header.new_hash, digest_of(new_data, control));
      // Written before the encoder is created, so that the header precedes the compressed stream.
      BD_TRY(sink.write_all(encode_format1_header(header)));
    }
    BD_ASSIGN(PatchEncoder encoder,
              create_encoder(sink, EncoderOptions{options.level, options.checksum, control}));
    BD_TRY(diff_bytes(old_data, new_data, encoder, nullptr, nullptr, control));
    BD_TRY(finish_encoder(std::move(encoder)));
  }
  if (poll(control)) return aborted();
  hand_over(control, kDiffWrite, patch.size());
  return patch;
}

IoResult<ByteBuffer> patch_buffers(ByteSpan old_data, ByteSpan patch, const PatchOptions& options) {
  Control* control = options.control;
  ByteBuffer output;
  BD_TRY(apply_patch_bytes(old_data, patch, output, options.max_output_size, control));
  // A stop noticed only now still fails the call, and the rebuilt bytes go with the local buffer.
  if (poll(control)) return aborted();
  hand_over(control, kPatchWrite, output.size());
  return output;
}

}  // namespace bindelta
