#include "io/format2_file.h"

#include "io/container.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace bindelta {

namespace {

IoError library_error(std::size_t code) { return IoError(IoErrorKind::Other, ZSTD_getErrorName(code)); }
IoError invalid() { return IoError(IoErrorKind::InvalidData); }

struct CContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The match tables of a frame without prefix: a chain (at the strongest
// levels a tree of two entries a position) of 2^19 entries and a hash of
// 2^16, about 3.5 MiB of work memory in all for a 1 MiB frame at level 22,
// where the level's own choice for that length takes 7.2 MiB (2^20 and
// 2^19) for no more than 0.06% of esbuild's diff bytes (hash logs 16 to 19
// give the same bytes there).
constexpr int kChainLog = 19;
constexpr int kHashLog = 16;
// A frame with the old data as prefix indexes all of it: larger tables pay
// there (typescript.js: 2% of the patch).
constexpr int kPrefixChainLog = 21;
constexpr int kPrefixHashLog = 20;
// Bytes that hardly compress: 1.6 MiB for a 1 MiB frame at level 22, one
// byte more than kChainLog's tables on swc's 8.8 MB of extra bytes, in a
// quarter of the time.
constexpr int kIncompressibleChainLog = 16;
constexpr int kIncompressibleHashLog = 14;

// A frame's input goes to the library in pieces of this size, so that a
// stopped control is heard within one of them.
constexpr std::size_t kCompressPiece = std::size_t{1} << 22;

// The largest raw length a stream may claim for a patch that gives
// `new_size` bytes: the diff and extra bytes are new bytes; of the varint
// streams, each entry and each run pair stands for at least one new byte
// but for a few empty entries, and nothing comes near 32 varint bytes per
// new byte.
std::uint64_t stream_limit(Format2Stream stream, std::uint64_t new_size) {
  if (stream == kDiffBytes || stream == kExtraBytes) return new_size;
  if (new_size > (UINT64_MAX - 64) / 32) return UINT64_MAX;
  return kControlEntrySize + 32 * (new_size + 1);
}

// Decodes the frames `frame` (with or without their magic numbers) into
// `out`, after what it holds, which they must extend by exactly `raw_size`
// bytes.
IoResult<> decode_frame(ZSTD_DCtx* context, ByteSpan frame, std::uint64_t raw_size, ByteSpan prefix, bool magicless,
                        ByteBuffer& out) {
  if (raw_size > SIZE_MAX - out.size()) return IoError(IoErrorKind::OutOfMemory);
  const std::size_t want = out.size() + static_cast<std::size_t>(raw_size);
  std::size_t r = ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(r)) return library_error(r);
  r = ZSTD_DCtx_setParameter(context, ZSTD_d_format, magicless ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1);
  if (ZSTD_isError(r)) return library_error(r);
  if (!prefix.empty()) {
    r = ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size());
    if (ZSTD_isError(r)) return library_error(r);
  }
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // The buffer grows with what the frame really gives, never straight to
  // the length the header claims.
  for (;;) {
    if (out.free_space() == 0) {
      if (out.size() == want) {
        // Full: the frame must end here, with no byte more to give.
        std::uint8_t spare = 0;
        ZSTD_outBuffer probe{&spare, 1, 0};
        r = ZSTD_decompressStream(context, &probe, &in);
        if (ZSTD_isError(r)) return invalid();
        if (probe.pos != 0 || r != 0 || in.pos != in.size) return invalid();
        return ok();
      }
      const std::size_t grown = std::min(want, std::max<std::size_t>(out.capacity() * 2, 1 << 16));
      BD_TRY(out.reserve(grown));
    }
    const MutableByteSpan space = out.free_span();
    ZSTD_outBuffer dst{space.data(), space.size(), 0};
    r = ZSTD_decompressStream(context, &dst, &in);
    if (ZSTD_isError(r)) return invalid();
    out.commit(dst.pos);
    if (r == 0) {
      // A frame ended: another follows, or the last must have given exactly
      // the length and used exactly its bytes.
      if (in.pos < in.size && out.size() < want) {
        if (!prefix.empty()) return invalid();
        continue;
      }
      if (out.size() != want || in.pos != in.size) return invalid();
      return ok();
    }
    if (dst.pos == 0 && in.pos == in.size) return invalid();
  }
}

}  // namespace

StreamCompression stream_compression(Format2Stream stream, int level, std::uint64_t size) {
  // Every stream alike: the level, and the window the frame's length
  // gives. Long-distance matching found nothing in the extra bytes of the
  // benchmark's pairs and costs its tables in every frame.
  (void)stream;
  (void)size;
  StreamCompression options;
  options.level = level;
  return options;
}

StreamCompression prefix_compression(int level, ByteSpan old_data, std::uint64_t size) {
  // The strategies of the levels above 12 index the whole prefix in trees,
  // which takes seconds for an old file of a few MiB (typescript.js: 2.4 s
  // at level 19 for 9% of the extra bytes' frame; at level 12, 0.04 s for
  // 15%). Level 12 hashes it in chains instead.
  StreamCompression options = stream_compression(kExtraBytes, std::min(level, kPrefixLevel), size);
  options.prefix = old_data;
  int log = 10;
  while (log < kMaxWindowLog && (std::uint64_t{1} << log) < old_data.size() + size) ++log;
  options.window_log = log;
  return options;
}

IoResult<std::vector<std::uint8_t>> compress_stream(ByteSpan data, const StreamCompression& options,
                                                    Control* control, bool listen) {
  std::vector<std::uint8_t> frame;
  if (data.empty()) return frame;
  BD_ASSIGN(frame, compress_frame(data, options, control, listen));
  if (frame.size() >= data.size()) {
    try {
      frame.assign(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return IoError(IoErrorKind::OutOfMemory);
    }
  }
  return frame;
}

IoResult<std::vector<std::uint8_t>> compress_frame(ByteSpan data, const StreamCompression& options,
                                                   Control* control, bool listen) {
  std::vector<std::uint8_t> frame;
  std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
  if (!context) return IoError(IoErrorKind::Other, "zstd returned null pointer when creating new context");
  ZSTD_CCtx* c = context.get();
  const std::pair<ZSTD_cParameter, int> settings[] = {
      {ZSTD_c_compressionLevel, options.level},
      {ZSTD_c_contentSizeFlag, 0},
      {ZSTD_c_checksumFlag, options.checksum ? 1 : 0},
      {ZSTD_c_dictIDFlag, 0},
      {ZSTD_c_format, ZSTD_f_zstd1_magicless},
      {ZSTD_c_enableLongDistanceMatching, options.long_distance ? 1 : 0},
      {ZSTD_c_windowLog, options.window_log},
      // The input stays where it is and the output buffer holds the whole
      // frame: the context keeps no buffers of its own for them (1.3 MiB
      // less for a 1 MiB frame at level 22).
      {ZSTD_c_stableInBuffer, 1},
      {ZSTD_c_stableOutBuffer, 1},
  };
  for (const auto& [parameter, value] : settings) {
    const std::size_t r = ZSTD_CCtx_setParameter(c, parameter, value);
    if (ZSTD_isError(r)) return library_error(r);
  }
  std::size_t r = ZSTD_CCtx_setPledgedSrcSize(c, data.size());
  if (ZSTD_isError(r)) return library_error(r);
  {
    // The strongest levels size their match tables for the window (and a
    // prefix's window is the old file's size): several times the data in
    // memory, for every frame compressed at once. Past these caps they find
    // little more in 1 MiB frames.
    const ZSTD_compressionParameters given =
        ZSTD_getCParams(options.level, data.size(), options.prefix.size());
    int chain_cap = kChainLog, hash_cap = kHashLog;
    if (!options.prefix.empty()) {
      chain_cap = kPrefixChainLog;
      hash_cap = kPrefixHashLog;
    } else if (options.incompressible) {
      chain_cap = kIncompressibleChainLog;
      hash_cap = kIncompressibleHashLog;
    }
    const int chain_log = std::min(static_cast<int>(given.chainLog), chain_cap);
    const int hash_log = std::min(static_cast<int>(given.hashLog), hash_cap);
    const std::pair<ZSTD_cParameter, int> tables[] = {{ZSTD_c_chainLog, chain_log}, {ZSTD_c_hashLog, hash_log}};
    for (const auto& [parameter, value] : tables) {
      r = ZSTD_CCtx_setParameter(c, parameter, value);
      if (ZSTD_isError(r)) return library_error(r);
    }
  }
  if (!options.prefix.empty()) {
    r = ZSTD_CCtx_refPrefix(c, options.prefix.data(), options.prefix.size());
    if (ZSTD_isError(r)) return library_error(r);
  }
  // Room for the longest frame, left uninitialised: only the pages the
  // frame fills take memory (several are compressed at once).
  const std::size_t bound = ZSTD_compressBound(data.size());
  std::unique_ptr<std::uint8_t[]> room(new (std::nothrow) std::uint8_t[bound]);
  if (!room) return IoError(IoErrorKind::OutOfMemory);
  ZSTD_outBuffer out{room.get(), bound, 0};
  for (std::size_t at = 0;;) {
    if (listen ? poll(control) : stopped(control)) return aborted();
    const std::size_t piece = std::min(kCompressPiece, data.size() - at);
    const bool last = at + piece == data.size();
    // The same buffer each time, grown by the next piece (a stable input).
    ZSTD_inBuffer in{data.data(), at + piece, at};
    do {
      r = ZSTD_compressStream2(c, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(r)) return library_error(r);
    } while (last ? r != 0 : in.pos < in.size);
    at += piece;
    if (last) break;
  }
  try {
    frame.assign(room.get(), room.get() + out.pos);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  return frame;
}

IoResult<> write_format2_file(Format2Header header, const Format2Pieces& pieces, ByteSink& out) {
  std::array<bool, kFormat2Streams> empty{};
  std::uint8_t first = 0;
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    header.frame_size[s] = 0;
    for (const ByteSpan piece : pieces[s]) {
      if (header.frame_size[s] == 0 && s == kDiffLens && !piece.empty()) first = piece[0];
      header.frame_size[s] += piece.size();
    }
    empty[s] = header.frame_size[s] == 0;
  }
  // What a first-format reader meets after the header must be no frame.
  if (header.layout1 && (empty[kDiffLens] || (first & kFirstByteClear) != 0 ||
                         (header.one_body && std::any_of(empty.begin() + 1, empty.end(), [](bool e) { return !e; })))) {
    return IoError(IoErrorKind::Other, "format 2: the first frame does not start as a reader of the first format needs");
  }
  std::vector<std::uint8_t> head;
  try {
    const std::vector<std::uint8_t> fields = encode_format2_fields(header);
    Sha256 check;
    check.update(fields);
    for (const auto& stream : pieces) {
      for (const ByteSpan piece : stream) check.update(piece);
    }
    const Sha256Digest digest = check.finish();
    head.reserve(kSkippableHeaderSize + fields.size() + kFormat2CheckSize);
    put_u32_le(head, kFormat2FrameMagic);
    put_u32_le(head, static_cast<std::uint32_t>(fields.size() + kFormat2CheckSize));
    head.insert(head.end(), fields.begin(), fields.end());
    head.insert(head.end(), digest.begin(), digest.begin() + kFormat2CheckSize);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  BD_TRY(out.write_all(head));
  for (const auto& stream : pieces) {
    for (const ByteSpan piece : stream) BD_TRY(out.write_all(piece));
  }
  return ok();
}

namespace {

class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  IoResult<> write_all(ByteSpan data) override {
    try {
      bytes_.insert(bytes_.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return IoError(IoErrorKind::OutOfMemory);
    }
    return ok();
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

}  // namespace

IoResult<std::vector<std::uint8_t>> assemble_format2_file(Format2Header header,
                                                          std::array<std::vector<std::uint8_t>, kFormat2Streams> frames) {
  Format2Pieces pieces;
  std::size_t total = kSkippableHeaderSize + kFormat2CheckSize + 256;
  try {
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      pieces[s].push_back(frames[s]);
      total += frames[s].size();
    }
    std::vector<std::uint8_t> file;
    file.reserve(total);
    VectorSink sink(file);
    BD_TRY(write_format2_file(header, pieces, sink));
    return file;
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
}

IoResult<Format2Header> read_format2_header(ByteSpan file) {
  if (!is_format2(file)) return invalid();
  const std::uint32_t payload_size = get_u32_le(file.data() + 4);
  if (payload_size > file.size() - kSkippableHeaderSize) return IoError(IoErrorKind::UnexpectedEof);
  const ByteSpan payload = file.subspan(kSkippableHeaderSize, payload_size);
  auto decoded = decode_format2_payload(payload);
  if (!decoded) return invalid();
  Format2Header& header = *decoded;
  if (header.one_body) {
    header.frame_size[kDiffLens] = file.size() - kSkippableHeaderSize - payload_size;
    std::uint64_t raw = 0;
    for (std::uint64_t size : header.raw_size) {
      if (__builtin_add_overflow(raw, size, &raw)) return invalid();
    }
    if (raw == 0 || header.frame_size[kDiffLens] == 0) return invalid();
  }

  // The frames fill the rest of the file exactly.
  const ByteSpan body = file.subspan(kSkippableHeaderSize + payload_size);
  std::uint64_t frames_size = 0;
  for (std::uint64_t size : header.frame_size) {
    if (__builtin_add_overflow(frames_size, size, &frames_size)) return invalid();
  }
  if (frames_size > body.size()) return IoError(IoErrorKind::UnexpectedEof);
  if (frames_size < body.size()) return invalid();
  if (header.layout1 && (body.empty() || (body[0] & kFirstByteClear) != 0)) return invalid();
  Sha256 check;
  check.update(payload.first(payload.size() - kFormat2CheckSize));
  check.update(body);
  const Sha256Digest digest = check.finish();
  if (!std::equal(header.check.begin(), header.check.end(), digest.begin())) return invalid();
  if (!format2_header_consistent(header)) return invalid();
  return *decoded;
}

IoResult<Format2Patch> decode_format2_streams(ByteSpan file, const Format2Header& header, ByteSpan old_data) {
  Format2Patch patch;
  patch.header = header;
  std::uint64_t frames_size = 0;
  for (std::uint64_t size : header.frame_size) frames_size += size;
  const ByteSpan body = file.last(static_cast<std::size_t>(frames_size));
  std::unique_ptr<ZSTD_DCtx, DContextFree> context(ZSTD_createDCtx());
  if (!context) return IoError(IoErrorKind::Other, "zstd returned null pointer when creating new context");
  std::size_t at = 0;
  if (header.layout1) {
    // The decoded first stream opens with the guard as in layout 0, so that
    // both layouts' streams are joined alike.
    BD_TRY(patch.streams[kDiffLens].reserve(kControlEntrySize));
    std::copy(kFormat2Guard.begin(), kFormat2Guard.end(), patch.streams[kDiffLens].free_span().begin());
    patch.streams[kDiffLens].commit(kControlEntrySize);
  }
  if (header.one_body) {
    // One body: decoded whole, then cut into the streams.
    std::uint64_t raw = 0;
    for (std::uint64_t size : header.raw_size) raw += size;
    ByteBuffer all;
    if (body.size() == raw) {
      BD_TRY(all.reserve(body.size()));
      std::copy(body.begin(), body.end(), all.free_span().begin());
      all.commit(body.size());
    } else {
      BD_TRY(decode_frame(context.get(), body, raw, ByteSpan(), true, all));
    }
    for (std::size_t s = 0; s < kFormat2Streams; ++s) {
      const auto size = static_cast<std::size_t>(header.raw_size[s]);
      BD_TRY(patch.streams[s].reserve(patch.streams[s].size() + size));
      std::copy_n(all.data() + at, size, patch.streams[s].free_span().begin());
      patch.streams[s].commit(size);
      at += size;
    }
    return patch;
  }
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    const std::size_t size = static_cast<std::size_t>(header.frame_size[s]);
    if (size == 0) continue;
    const ByteSpan bytes = body.subspan(at, size);
    if (size == header.raw_size[s]) {
      BD_TRY(patch.streams[s].reserve(patch.streams[s].size() + size));
      std::copy(bytes.begin(), bytes.end(), patch.streams[s].free_span().begin());
      patch.streams[s].commit(size);
    } else {
      const bool prefixed = s == kExtraBytes && header.extra_prefix;
      BD_TRY(decode_frame(context.get(), bytes, header.raw_size[s], prefixed ? old_data : ByteSpan(), header.layout1,
                          patch.streams[s]));
    }
    at += size;
  }
  const ByteSpan lengths = patch.streams[kDiffLens].bytes();
  if (!std::equal(kFormat2Guard.begin(), kFormat2Guard.end(), lengths.begin())) return invalid();
  return patch;
}

IoResult<Format2Patch> decode_format2_file(ByteSpan file, ByteSpan old_data) {
  BD_ASSIGN(Format2Header header, read_format2_header(file));
  return decode_format2_streams(file, header, old_data);
}

bool format2_header_consistent(const Format2Header& header) {
  if (header.extra_prefix && (header.frame_size[kExtraBytes] == 0 ||
                              header.frame_size[kExtraBytes] == header.raw_size[kExtraBytes])) {
    return false;
  }
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    if (header.raw_size[s] > stream_limit(static_cast<Format2Stream>(s), header.new_size)) return false;
  }
  return true;
}

}  // namespace bindelta
