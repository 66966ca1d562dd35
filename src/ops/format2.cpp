#include "ops/format2.h"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "io/format2_file.h"
#include "ops/options.h"
#include "patch/apply_patch.h"
#include "patch/stream_join.h"

namespace bindelta {

static_assert(kFormat2Level == kFormat2DefaultLevel);

namespace {

// One stream's compression, run on a thread of its own when the stream is
// long enough to pay for one.
struct Compression {
  ByteSpan data;
  StreamCompression options;
  bool frame_only = false;  // compress_frame, not compress_stream
  IoResult<std::vector<std::uint8_t>> result = std::vector<std::uint8_t>();
  void run(Control* control, bool listen) {
    result = frame_only ? compress_frame(data, options, control, listen)
                        : compress_stream(data, options, control, listen);
  }
};

constexpr std::size_t kThreadedStream = std::size_t{1} << 18;

// Runs every compression, the long ones side by side (each zstd context is
// single-threaded); only the caller's thread tells the control's listener.
void run_all(std::vector<Compression>& work, Control* control) {
  std::vector<std::thread> threads;
  for (Compression& c : work) {
    if (c.data.size() < kThreadedStream) continue;
    try {
      threads.emplace_back([&c, control] { c.run(control, false); });
    } catch (const std::system_error&) {
      c.run(control, true);
    }
  }
  for (Compression& c : work) {
    if (c.data.size() < kThreadedStream) c.run(control, true);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace

IoResult<std::vector<std::uint8_t>> make_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level,
                                                       Control* control) {
  auto& streams = splitter.streams();
  std::vector<Compression> work;
  try {
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      const auto stream = static_cast<Format2Stream>(s);
      work.push_back(Compression{streams[s], stream_compression(stream, level, streams[s].size())});
    }
    // Dense diff bytes (a changed file of numbers, say) may do better as
    // they are than as runs and literals.
    const std::vector<std::uint8_t>& raw = splitter.raw_diff();
    work.push_back(Compression{raw, stream_compression(kDiffBytes, level, raw.size())});
    // The extra bytes may repeat old bytes the search did not match (too
    // short, or too far from the rest of their entry).
    const std::vector<std::uint8_t>& extra = streams[kExtraBytes];
    if (!extra.empty() && !old_data.empty() && old_data.size() + extra.size() <= kPrefixWindowLimit) {
      work.push_back(Compression{extra, prefix_compression(level, old_data, extra.size()), true});
    }
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  run_all(work, control);
  std::array<std::vector<std::uint8_t>, kFormat2Streams> frames;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    BD_ASSIGN(frames[s], std::move(work[s].result));
  }
  BD_ASSIGN(std::vector<std::uint8_t> raw_frame, std::move(work[kFormat2Streams].result));

  Format2Header header;
  header.coding = DiffCoding::kDiffZeroRuns;
  if (!splitter.raw_diff().empty() && raw_frame.size() < frames[kDiffRuns].size() + frames[kDiffBytes].size()) {
    header.coding = DiffCoding::kDiffRaw;
    frames[kDiffRuns].clear();
    frames[kDiffBytes] = std::move(raw_frame);
    streams[kDiffRuns].clear();
    streams[kDiffBytes] = std::move(splitter.raw_diff());
  }
  if (work.size() > kFormat2Streams + 1) {
    BD_ASSIGN(std::vector<std::uint8_t> prefixed, std::move(work.back().result));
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
                 "the old file is not the one the patch was made from (its size or SHA-256 differs)")
      .as(Fault::WrongOldFile);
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
