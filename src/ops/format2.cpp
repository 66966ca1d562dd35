#include "ops/format2.h"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "io/format2_file.h"
#include "io/format2_reader.h"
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

// The old data an extra bytes' frame made with it as prefix refers to: in
// memory already, or read whole (the writer makes such a frame only while
// the old data and the extra bytes stay within kPrefixWindowLimit, which
// bounds what a patch may ask for here).
IoResult<ByteSpan> prefix_of(PositionedSource& old_data, const Format2Header& header, ByteBuffer& held) {
  if (!header.extra_prefix || old_data.size() == 0) return ByteSpan();
  if (saturated_sum(old_data.size(), header.raw_size[kExtraBytes]) > kPrefixWindowLimit) {
    return IoError(IoErrorKind::InvalidData);
  }
  if (const ByteSpan* memory = old_data.in_memory()) return *memory;
  const auto size = static_cast<std::size_t>(old_data.size());
  BD_TRY(held.reserve(size));
  for (std::size_t done = 0; done < size;) {
    BD_ASSIGN(ByteSpan piece, old_data.view(done, size - done));
    std::copy(piece.begin(), piece.end(), held.free_span().data());
    held.commit(piece.size());
    done += piece.size();
  }
  return held.bytes();
}

// The application of a format-2 patch whose old data is the right size:
// every stream read from its place in the file, the new data hashed as it
// goes to `sink` and checked against the header's size and digest.
IoResult<std::uint64_t> apply_format2_streams(PositionedSource& old_data, PositionedSource& file,
                                              const Format2Header& header, ByteSink& sink,
                                              const CompareSink* compare, std::uint64_t max_output,
                                              Control* control) {
  ByteBuffer held;
  BD_ASSIGN(ByteSpan prefix, prefix_of(old_data, header, held));
  BD_ASSIGN(std::unique_ptr<Format2Streams> streams, Format2Streams::open(file, header, prefix));
  BD_ASSIGN(std::unique_ptr<StreamJoin> stream, StreamJoin::over(header.coding, streams->sources(), header.raw_size));
  if (control != nullptr) {
    control->begin(compare == nullptr ? unsigned{kPatchApply} : unsigned{kVerifyApply}, header.new_size);
  }
  HashingSink hashing(&sink);
  BD_ASSIGN(const std::uint64_t produced, apply_patch(old_data, *stream, hashing, max_output, control));
  BD_TRY(hashing.finish());
  if (produced != header.new_size || hashing.digest() != header.new_hash) return IoError(IoErrorKind::InvalidData);
  return produced;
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

IoResult<> apply_format2(PositionedSource& old_data, PositionedSource& file, const Format2Header& header,
                         ByteSink& sink, const CompareSink* compare, std::uint64_t max_output, Control* control) {
  if (header.new_size > max_output) return output_too_large(max_output);
  if (header.old_size != old_data.size()) return wrong_old_file();
  // The old data is hashed beside the application; a wrong one is told
  // before anything else the application found.
  BackgroundHash old_hash(old_data, control);
  IoResult<std::uint64_t> applied = apply_format2_streams(old_data, file, header, sink, compare, max_output, control);
  auto digest = old_hash.get();
  if (digest && *digest != header.old_hash) return wrong_old_file();
  BD_TRY(std::move(applied));
  if (!digest) return std::move(digest).error();
  return ok();
}

IoResult<> apply_format2(ByteSpan old_data, ByteSpan file, ByteBuffer* output, ByteSpan expected, bool* matches,
                         std::uint64_t max_output, Control* control) {
  BytesAt old(old_data);
  BytesAt patch(file);
  BD_ASSIGN(const Format2Header header, read_format2_header(patch, control));
  if (output == nullptr) {
    BytesAt wanted(expected);
    CompareSink compare(wanted);
    BD_TRY(apply_format2(old, patch, header, compare, &compare, max_output, control));
    *matches = compare.matches();
    return ok();
  }
  ByteBuffer rebuilt;
  AppendSink sink(rebuilt);
  BD_TRY(apply_format2(old, patch, header, sink, nullptr, max_output, control));
  return AppendSink(*output).write_all(rebuilt.bytes());
}

}  // namespace bindelta
