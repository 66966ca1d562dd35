#include "ops/format2.h"

#include <algorithm>
#include <array>
#include <vector>

#include "io/format2_file.h"
#include "ops/options.h"
#include "patch/apply_patch.h"
#include "patch/stream_join.h"

namespace bindelta {

static_assert(kFormat2Level == kFormat2DefaultLevel);

IoResult<std::vector<std::uint8_t>> make_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level,
                                                       Control* control) {
  auto& streams = splitter.streams();
  std::array<std::vector<std::uint8_t>, kFormat2Streams> frames;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const auto stream = static_cast<Format2Stream>(s);
    BD_ASSIGN(frames[s], compress_stream(streams[s], stream_compression(stream, level, streams[s].size()), control));
  }
  Format2Header header;
  header.coding = DiffCoding::kDiffZeroRuns;
  // Dense diff bytes (a changed file of numbers, say) may do better as they
  // are than as runs and literals.
  std::vector<std::uint8_t>& raw = splitter.raw_diff();
  if (!raw.empty()) {
    BD_ASSIGN(std::vector<std::uint8_t> raw_frame,
              compress_stream(raw, stream_compression(kDiffBytes, level, raw.size()), control));
    if (raw_frame.size() < frames[kDiffRuns].size() + frames[kDiffBytes].size()) {
      header.coding = DiffCoding::kDiffRaw;
      frames[kDiffRuns].clear();
      frames[kDiffBytes] = std::move(raw_frame);
      streams[kDiffRuns].clear();
      streams[kDiffBytes] = std::move(raw);
    }
  }
  // The extra bytes may repeat old bytes the search did not match (too
  // short, or too far from the rest of their entry).
  const std::vector<std::uint8_t>& extra = streams[kExtraBytes];
  if (!extra.empty() && !old_data.empty() && old_data.size() + extra.size() <= kPrefixWindowLimit) {
    BD_ASSIGN(std::vector<std::uint8_t> prefixed,
              compress_frame(extra, prefix_compression(level, old_data, extra.size()), control));
    if (prefixed.size() < frames[kExtraBytes].size()) {
      header.extra_prefix = true;
      frames[kExtraBytes] = std::move(prefixed);
    }
  }
  header.old_size = old_data.size();
  header.new_size = splitter.new_size();
  header.old_hash = sha256(old_data);
  header.new_hash = splitter.new_hash();
  for (std::size_t s = 0; s < kFormat2Streams; ++s) header.raw_size[s] = streams[s].size();
  return assemble_format2_file(header, frames);
}

IoError wrong_old_file() {
  return IoError(IoErrorKind::Other,
                 "the old file is not the one the patch was made from (its size or SHA-256 differs)");
}

IoResult<> apply_format2(ByteSpan old_data, ByteSpan file, ByteBuffer* output, ByteSpan expected, bool* matches,
                         std::uint64_t max_output, Control* control) {
  BD_ASSIGN(Format2Header header, read_format2_header(file));
  if (header.new_size > max_output) return output_too_large(max_output);
  if (header.old_size != old_data.size() || sha256(old_data) != header.old_hash) return wrong_old_file();
  BD_ASSIGN(Format2Patch patch, decode_format2_streams(file, header, old_data));
  StreamJoin stream(header.coding, patch.spans());
  ByteBuffer rebuilt;
  if (control != nullptr) control->begin(output != nullptr ? unsigned{kPatchApply} : unsigned{kVerifyApply}, header.new_size);
  BD_TRY(apply_patch(old_data, stream, rebuilt, max_output, control));
  if (rebuilt.size() != header.new_size || sha256(rebuilt.bytes()) != header.new_hash) {
    return IoError(IoErrorKind::InvalidData);
  }
  if (output != nullptr) {
    if (output->size() == 0) {
      *output = std::move(rebuilt);
    } else {
      BD_TRY(output->reserve(output->size() + rebuilt.size()));
      std::copy_n(rebuilt.data(), rebuilt.size(), output->free_span().data());
      output->commit(rebuilt.size());
    }
  } else {
    *matches = rebuilt.size() == expected.size() && std::equal(expected.begin(), expected.end(), rebuilt.data());
  }
  return ok();
}

}  // namespace bindelta
