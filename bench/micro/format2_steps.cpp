// The design steps of the second patch format, measured one by one on
// pairs of files: what each step does to the patch size.
//
//   build/bench/bindelta_format2_steps NAME=OLD:NEW ...
//   build/bench/bindelta_format2_steps bench/cache/pairs   (every pair there)
//
// The search runs once per pair (the stream of the first format, in
// memory); each step then codes and compresses that same stream its own
// way, so the figures differ by the coding alone. Prints one Markdown row
// per pair. Figures only; it never fails on a size.
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/patch_format2.h"
#include "diff/diff_bytes.h"
#include "diff/stream_split.h"
#include "io/format2_file.h"
#include "ops/format2.h"

#include "pair_files.h"

using namespace bindelta;
using bench::Bytes;
using bench::MemorySink;
using bench::read_file;
namespace fs = std::filesystem;

namespace {

// zstd at `level` with the window the data needs, optionally with
// long-distance matching and a prefix.
std::size_t zsize(ByteSpan data, int level, bool ldm = false, ByteSpan prefix = {}) {
  if (data.empty()) return 0;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, ldm ? 1 : 0);
  if (!prefix.empty()) {
    int log = 10;
    while (log < 27 && (std::size_t{1} << log) < prefix.size() + data.size()) ++log;
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, log);
    ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
  }
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  return ZSTD_isError(n) ? 0 : n;
}

// The split streams of the first-format stream with the controls as fixed
// 24-byte blocks.
std::array<Bytes, 3> split_fixed(ByteSpan stream) {
  std::array<Bytes, 3> out;
  for (std::size_t at = 0; at < stream.size();) {
    const DecodedControl e = decode_control(stream.subspan(at).first<kControlEntrySize>());
    out[0].insert(out[0].end(), stream.begin() + at, stream.begin() + at + kControlEntrySize);
    at += kControlEntrySize;
    out[1].insert(out[1].end(), stream.begin() + at, stream.begin() + at + e.diff_len);
    at += e.diff_len;
    out[2].insert(out[2].end(), stream.begin() + at, stream.begin() + at + e.extra_len);
    at += e.extra_len;
  }
  return out;
}

void measure(const std::string& name, const Bytes& old_data, const Bytes& new_data) {
  MemorySink sink;
  if (!diff_bytes(old_data, new_data, sink).ok()) {
    std::printf("| %s | diff failed |\n", name.c_str());
    return;
  }
  const Bytes& stream = sink.bytes;
  const std::size_t f1_19 = zsize(stream, 19);
  const std::size_t f1_22 = zsize(stream, 22);
  const auto fixed = split_fixed(stream);
  const std::size_t split = zsize(fixed[0], 19) + zsize(fixed[1], 19) + zsize(fixed[2], 19);

  StreamSplitter splitter(old_data);
  if (!splitter.write_all(stream).ok() || !splitter.finish().ok()) {
    std::printf("| %s | split failed |\n", name.c_str());
    return;
  }
  auto& s = splitter.streams();
  // The control fields as varints side by side, entry by entry.
  Bytes side_by_side;
  {
    std::size_t at[3] = {kControlEntrySize, 0, 0};
    const Bytes* field[3] = {&s[kDiffLens], &s[kExtraLens], &s[kSeeks]};
    while (at[0] < field[0]->size()) {
      for (int f = 0; f < 3; ++f) put_uvarint(side_by_side, *get_uvarint(*field[f], at[f]));
    }
  }
  const std::size_t diff19 = zsize(fixed[1], 19);
  const std::size_t extra19 = zsize(fixed[2], 19);
  const std::size_t varints = zsize(side_by_side, 19) + diff19 + extra19;
  const std::size_t by_field19 = zsize(s[kDiffLens], 19) + zsize(s[kExtraLens], 19) + zsize(s[kSeeks], 19);
  const std::size_t by_field = by_field19 + diff19 + extra19;
  const std::size_t runs19 = zsize(s[kDiffRuns], 19) + zsize(s[kDiffBytes], 19);
  const std::size_t zero_runs = by_field19 + std::min(runs19, diff19) + extra19;
  const auto z22 = [&](Format2Stream k) { return zsize(s[k], 22); };
  const std::size_t at22 = z22(kDiffLens) + z22(kExtraLens) + z22(kSeeks) +
                           std::min(z22(kDiffRuns) + z22(kDiffBytes), zsize(fixed[1], 22)) + z22(kExtraBytes);
  const bool ldm = s[kExtraBytes].size() > (std::size_t{1} << 20);
  const std::size_t extra22 = z22(kExtraBytes);
  const std::size_t extra_ldm = zsize(s[kExtraBytes], 22, ldm);
  const std::size_t extra_prefix = zsize(s[kExtraBytes], 22, ldm, old_data);
  // The join threshold of the zero runs, at the default level.
  std::string joins;
  for (std::uint64_t join : {1u, 4u, 8u, 16u, 32u}) {
    StreamSplitter j(old_data, SplitOptions{false, join});
    (void)j.write_all(stream);
    (void)j.finish();
    joins += (joins.empty() ? "" : " / ") +
             std::to_string(zsize(j.streams()[kDiffRuns], 22) + zsize(j.streams()[kDiffBytes], 22));
  }
  StreamSplitter final_split(old_data);
  (void)final_split.write_all(stream);
  (void)final_split.finish();
  auto file = make_format2_patch(old_data, final_split, kFormat2DefaultLevel);
  std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu -> %zu -> %zu | %s | %zu | %zu |\n",
              name.c_str(), f1_19, f1_22, split, varints, by_field, zero_runs, at22, extra22, extra_ldm, extra_prefix,
              joins.c_str(),
              file.ok() ? file->size() : 0, static_cast<std::size_t>(splitter.entries()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "| pair | format 1, zstd -19 | format 1, zstd -22 | 1: three streams, fixed controls, -19 | 2: controls as "
      "varints, side by side | 3: each control field in a stream of its own | 4: diff bytes as zero runs + literals (or raw, the smaller) | 5: every stream at -22 | extra "
      "bytes -22 -> with long-distance matching -> with the old file as prefix | diff bytes at -22 by join "
      "threshold 1 / 4 / 8 / 16 / 32 | format-2 file (default) | entries |\n");
  std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|---|--:|--:|\n");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (fs::is_directory(arg)) {
      std::vector<fs::path> dirs;
      for (const auto& entry : fs::directory_iterator(arg)) dirs.push_back(entry.path());
      std::sort(dirs.begin(), dirs.end());
      for (const auto& dir : dirs) measure(dir.filename().string(), read_file(dir / "old"), read_file(dir / "new"));
      continue;
    }
    const auto eq = arg.find('=');
    const auto colon = arg.find(':', eq);
    measure(arg.substr(0, eq), read_file(arg.substr(eq + 1, colon - eq - 1)), read_file(arg.substr(colon + 1)));
  }
  return 0;
}
