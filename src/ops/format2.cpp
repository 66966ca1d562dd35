#include "ops/format2.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "common/work_team.h"
#include "diff/diff_threads.h"
#include "io/file.h"
#include "io/format2_file.h"
#include "io/format2_reader.h"
#include "ops/options.h"
#include "ops/patch_files.h"
#include "patch/apply_patch.h"
#include "patch/stream_join.h"

namespace bindelta {

static_assert(kFormat2Level == kFormat2DefaultLevel);

namespace {

// A stream longer than this is compressed in frames of this length, the
// frames side by side on a team of threads (each zstd context is
// single-threaded); the frames follow each other in the file. Cut into
// frames, diff bytes lose nothing measurable (esbuild's raw diff bytes, 11
// MiB: 363,822 bytes in one frame, 363,722 in four).
constexpr std::size_t kFramePiece = std::size_t{1} << 20;
// The reader's window for old data read whole: each piece copied on while
// it is still in the core's cache.
constexpr std::size_t kPrefixReadWindow = std::size_t{256} << 10;
// At most this many frames are compressed at once, as many threads as the
// search may have: each context holds about 3.5 MiB for a 1 MiB frame at
// level 22 (format2_file.cpp caps its tables), so that the eight together
// take less than the search's index, gone by then, did.
constexpr std::size_t kCompressThreads = kMaxDiffThreads;
// The raw diff bytes are tried only where at least one in this many is
// changed: sparser diff bytes code shorter as zero runs (on the benchmark
// corpus the raw coding wins on esbuild alone, with one in 8 changed; bun
// has one in 13, the others one in 20 or fewer).
constexpr std::size_t kRawDiffDensity = 12;
// Streams of at most this many bytes in all are tried as one body.
constexpr std::size_t kOneBodyLimit = std::size_t{1} << 16;
// The old file's cache while a patch is applied gives way to the streams'
// decoders down to this (a reader's default window: runs of 1 MiB read
// ahead still fit several times over).
constexpr std::size_t kMinOldCache = FileReader::kWindow;

// One frame's compression: a piece of one of the candidate codings.
struct Piece {
  std::size_t candidate;
  ByteSpan data;
  IoResult<std::vector<std::uint8_t>> result = std::vector<std::uint8_t>();
};

// The ways a stream may be coded: the six streams as the splitter gave
// them, then the raw diff bytes, then the extra bytes with the old data as
// prefix.
constexpr std::size_t kRawDiffCandidate = kFormat2Streams;
constexpr std::size_t kPrefixCandidate = kFormat2Streams + 1;

// Runs every piece on a team, the longest first; only the caller's thread
// tells the control's listener.
void run_pieces(std::vector<Piece>& pieces, const std::vector<StreamCompression>& options, Control* control) {
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.data.size() > b.data.size(); });
  const std::thread::id caller = std::this_thread::get_id();
  const auto part = [&](std::size_t k) {
    Piece& piece = pieces[k];
    piece.result = compress_frame(piece.data, options[piece.candidate], control, std::this_thread::get_id() == caller);
    if (piece.result.ok()) piece.result->shrink_to_fit();
  };
  const std::size_t threads = std::min<std::size_t>({pieces.size(), usable_cores(), kCompressThreads});
  if (threads <= 1) {
    for (std::size_t k = 0; k < pieces.size(); ++k) part(k);
    return;
  }
  WorkTeam team(static_cast<unsigned>(threads));
  team.run(pieces.size(), part);
}

// The diff bytes the zero-run coding stands for (`size` of them).
std::vector<std::uint8_t> expand_zero_runs(ByteSpan runs, ByteSpan literals, std::uint64_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  std::size_t at = 0, next = 0;
  while (at < runs.size()) {
    const std::uint64_t zeros = get_uvarint(runs, at).value_or(0);
    const std::uint64_t count = get_uvarint(runs, at).value_or(0);
    out.insert(out.end(), static_cast<std::size_t>(zeros), std::uint8_t{0});
    out.insert(out.end(), literals.begin() + next, literals.begin() + next + count);
    next += count;
  }
  return out;
}

std::size_t uvarint_size(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// Small patches: all streams as one body, stored or in one frame, where
// that takes fewer bytes than the streams' own frames and file lengths
// (a frame's header, and a length in the header, for each). Empty where
// the streams stay apart.
IoResult<std::vector<std::uint8_t>> one_body(const std::array<ByteSpan, kFormat2Streams>& streams,
                                             const std::array<std::size_t, kFormat2Streams>& file_sizes, int level,
                                             Control* control) {
  std::size_t raw = 0, apart = 0;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    raw += streams[s].size();
    apart += file_sizes[s] + uvarint_size(file_sizes[s]);
  }
  std::vector<std::uint8_t> body;
  if (raw > kOneBodyLimit) return body;
  try {
    for (const auto& stream : streams) body.insert(body.end(), stream.begin(), stream.end());
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  BD_ASSIGN(std::vector<std::uint8_t> frame, compress_frame(body, stream_compression(kDiffLens, level, raw), control));
  if (frame.size() < body.size()) {
    body = std::move(frame);
  } else if ((body[0] & kFirstByteClear) != 0) {
    body.clear();
  }
  if (body.size() >= apart) body.clear();
  return body;
}

// The old data an extra bytes' frame made with it as prefix refers to: in
// memory already, or read whole (the writer makes such a frame only while
// the old data and the extra bytes stay within kPrefixWindowLimit, which
// bounds what a patch may ask for here).
IoResult<ByteSpan> prefix_of(PositionedSource& old_data, const Format2Header& header, LargeBlock& held) {
  if (!header.extra_prefix || old_data.size() == 0) return ByteSpan();
  if (saturated_sum(old_data.size(), header.raw_size[kExtraBytes]) > kPrefixWindowLimit) {
    return IoError(IoErrorKind::InvalidData);
  }
  if (const ByteSpan* memory = old_data.in_memory()) return *memory;
  const auto size = static_cast<std::size_t>(old_data.size());
  // In huge pages where the system gives them, as a file read whole is
  // (io/file.h): a fault for each small page as it was copied into took
  // most of the read (typescript's 9 MB: 7 ms, 2 in huge pages).
  held = LargeBlock::allocate(size, LargeBlock::kHugePages);
  if (!held) return IoError(IoErrorKind::OutOfMemory);
  auto* to = static_cast<std::uint8_t*>(held.data());
  // Through a small reader of its own, so that the old data's own cache
  // stays unused: the bytes read here serve the application too.
  std::unique_ptr<PositionedSource> reader = old_data.another(kPrefixReadWindow);
  if (!reader) return IoError(IoErrorKind::OutOfMemory);
  for (std::size_t done = 0; done < size;) {
    BD_ASSIGN(ByteSpan piece, reader->view(done, size - done));
    std::memcpy(to + done, piece.data(), piece.size());
    done += piece.size();
  }
  return ByteSpan(to, size);
}

// The application of a format-2 patch whose old data is the right size:
// every stream read from its place in the file, the new data hashed as it
// goes to `sink` and checked against the header's size and digest.
IoResult<std::uint64_t> apply_format2_streams(PositionedSource& old_data, PositionedSource& file,
                                              const Format2Header& header, ByteSpan prefix, ByteSink& sink,
                                              const CompareSink* compare, std::uint64_t max_output,
                                              Control* control) {
  BD_ASSIGN(std::unique_ptr<Format2Streams> streams, Format2Streams::open(file, header, prefix));
  BD_ASSIGN(std::unique_ptr<StreamJoin> stream, StreamJoin::over(header.coding, streams->sources(), streams->sizes()));
  // The streams decode side by side, each with a window of its own, where a
  // first-format patch has one decoder: the old data read from a file is
  // read through a cache of its own, smaller by what the streams hold.
  std::unique_ptr<PositionedSource> cached;
  if (old_data.in_memory() == nullptr) {
    const std::uint64_t streams_memory = std::min<std::uint64_t>(streams->memory(), kOldWindow - kMinOldCache);
    cached = old_data.another(static_cast<std::size_t>(kOldWindow - streams_memory));
  }
  PositionedSource& old = cached ? *cached : old_data;
  if (control != nullptr) {
    control->begin(compare == nullptr ? unsigned{kPatchApply} : unsigned{kVerifyApply}, header.new_size);
  }
  HashingSink hashing(&sink, header.digests);
  BD_ASSIGN(const std::uint64_t produced, apply_patch(old, *stream, hashing, max_output, control));
  BD_TRY(hashing.finish());
  if (produced != header.new_size || hashing.digest() != header.new_hash) return IoError(IoErrorKind::InvalidData);
  return produced;
}

}  // namespace

IoResult<> write_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level, ByteSink& out,
                               Control* control) {
  auto& streams = splitter.streams();
  std::vector<ByteSpan> candidates;
  std::vector<StreamCompression> options;
  std::vector<Piece> pieces;
  try {
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      const auto stream = static_cast<Format2Stream>(s);
      candidates.push_back(streams[s]);
      options.push_back(stream_compression(stream, level, streams[s].size()));
    }
    // Extra bytes of a high byte entropy (a little-shared pair's new code)
    // find nothing more in large match tables.
    options[kExtraBytes].incompressible = !splitter.extra_compresses();
    // Dense diff bytes (an executable's moved addresses, say) may do better
    // as they are than as runs and literals.
    std::vector<std::uint8_t>& raw = splitter.raw_diff();
    const bool dense = streams[kDiffBytes].size() * kRawDiffDensity >= splitter.diff_size();
    if (dense && raw.empty()) raw = expand_zero_runs(streams[kDiffRuns], streams[kDiffBytes], splitter.diff_size());
    candidates.push_back(dense ? ByteSpan(raw) : ByteSpan());
    options.push_back(stream_compression(kDiffBytes, level, raw.size()));
    // The extra bytes may repeat old bytes the search did not match (too
    // short, or folded into the extra bytes with the entry they stood in).
    const std::vector<std::uint8_t>& extra = streams[kExtraBytes];
    if (!extra.empty() && !old_data.empty() && old_data.size() + extra.size() <= kPrefixWindowLimit &&
        splitter.extra_compresses()) {
      candidates.push_back(extra);
      options.push_back(prefix_compression(level, old_data, extra.size()));
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const ByteSpan data = candidates[c];
      // The prefixed frame stays whole: each frame would index the prefix.
      const std::size_t piece = c == kPrefixCandidate ? data.size() : kFramePiece;
      for (std::size_t at = 0; at < data.size(); at += piece) {
        pieces.push_back(Piece{c, data.subspan(at, std::min(piece, data.size() - at))});
      }
    }
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  run_pieces(pieces, options, control);
  if (stopped(control)) return aborted();
  // The frames of each candidate in order, where they are; a stream whose
  // frames are no shorter than itself is stored as it is.
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.data.data() < b.data.data(); });
  std::vector<std::vector<ByteSpan>> frames(candidates.size());
  // The bytes a candidate's frames take in the file.
  const auto frames_size = [&](std::size_t c) {
    std::size_t size = 0;
    for (const ByteSpan frame : frames[c]) size += frame.size();
    return size;
  };
  try {
    for (Piece& piece : pieces) {
      BD_TRY(piece.result);
      frames[piece.candidate].push_back(*piece.result);
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (c != kPrefixCandidate && frames_size(c) >= candidates[c].size()) frames[c].assign(1, candidates[c]);
    }
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }

  Format2Header header;
  header.coding = DiffCoding::kDiffZeroRuns;
  std::array<ByteSpan, kFormat2Streams> chosen_streams;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) chosen_streams[s] = streams[s];
  if (!candidates[kRawDiffCandidate].empty() &&
      frames_size(kRawDiffCandidate) < frames_size(kDiffRuns) + frames_size(kDiffBytes)) {
    header.coding = DiffCoding::kDiffRaw;
    frames[kDiffRuns].clear();
    frames[kDiffBytes] = std::move(frames[kRawDiffCandidate]);
    chosen_streams[kDiffRuns] = ByteSpan();
    chosen_streams[kDiffBytes] = candidates[kRawDiffCandidate];
  }
  if (frames.size() > kPrefixCandidate && frames_size(kPrefixCandidate) < frames_size(kExtraBytes)) {
    header.extra_prefix = true;
    frames[kExtraBytes] = std::move(frames[kPrefixCandidate]);
  }
  // The first byte after the header is never one a first-format reader
  // could take for the start of a frame: the first stream is stored only
  // when its first byte allows, else a frame (never exactly as long as the
  // stream, which would read as stored).
  std::vector<std::uint8_t> checked_first;
  const ByteSpan first = chosen_streams[kDiffLens];
  if (!first.empty() && (first[0] & kFirstByteClear) != 0 && frames_size(kDiffLens) == first.size()) {
    StreamCompression checked = options[kDiffLens];
    checked.checksum = true;
    BD_ASSIGN(checked_first, compress_frame(first, checked, control));
    frames[kDiffLens].assign(1, checked_first);
  }
  std::array<std::size_t, kFormat2Streams> file_sizes;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) file_sizes[s] = frames_size(s);
  BD_ASSIGN(const std::vector<std::uint8_t> body, one_body(chosen_streams, file_sizes, level, control));
  Format2Pieces chosen;
  try {
    if (!body.empty()) {
      header.one_body = true;
      header.extra_prefix = false;
      chosen[kDiffLens].push_back(body);
    } else {
      for (std::size_t s = 0; s < kFormat2Streams; ++s) chosen[s] = std::move(frames[s]);
    }
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  header.old_size = old_data.size();
  header.new_size = splitter.new_size();
  BD_ASSIGN(header.old_hash, digest_of(old_data, control));
  header.new_hash = splitter.new_hash();
  for (std::size_t s = 0; s < kFormat2Streams; ++s) header.raw_size[s] = chosen_streams[s].size();
  return write_format2_file(header, chosen, out);
}

IoResult<std::vector<std::uint8_t>> make_format2_patch(ByteSpan old_data, StreamSplitter& splitter, int level,
                                                       Control* control) {
  ByteBuffer file;
  AppendSink sink(file);
  BD_TRY(write_format2_patch(old_data, splitter, level, sink, control));
  try {
    return std::vector<std::uint8_t>(file.bytes().begin(), file.bytes().end());
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
}

IoError wrong_old_file() {
  return IoError(IoErrorKind::Other,
                 "the old file is not the one the patch was made from (its size or digest differs)")
      .as(Fault::WrongOldFile);
}

IoResult<> apply_format2(PositionedSource& old_data, PositionedSource& file, const Format2Header& header,
                         ByteSink& sink, const CompareSink* compare, std::uint64_t max_output, Control* control) {
  if (header.new_size > max_output) return output_too_large(max_output);
  if (header.old_size != old_data.size()) return wrong_old_file();
  // The old data is hashed beside the application, from the start: while
  // the old data an extra bytes' frame refers to is read whole (which then
  // serves the application) too. A wrong one is told before anything else
  // the application found.
  BackgroundHash old_hash(old_data, control, header.digests);
  LargeBlock held;
  IoResult<ByteSpan> prefix = prefix_of(old_data, header, held);
  BytesAt whole(held && prefix ? *prefix : ByteSpan());
  PositionedSource& old = held ? whole : old_data;
  IoResult<std::uint64_t> applied =
      prefix ? apply_format2_streams(old, file, header, *prefix, sink, compare, max_output, control)
             : IoResult<std::uint64_t>(std::move(prefix).error());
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
