// The reader of the second patch format over whole patch files.
//
// Input: one flag byte, two bytes of old-data length (little-endian,
// clipped), the old data, then the patch file. With bit 0 of the flag set,
// the file's check is recomputed over what follows it (where the header
// frame's length leaves room for one), so that inputs get past the check to
// the decoding behind it; without it, the check itself is what is fuzzed.
//
// The reader must either fail and leave its output empty, or succeed with
// exactly what the reference applier makes of the decoded streams read
// back through the join, and with the size and digest the header gives.
// It reads from the file where the streams lie; what it refuses, the
// decoder of whole files must not read as a good patch for the old data.
#include <algorithm>
#include <optional>

#include "common/byte_buffer.h"
#include "common/patch_format2.h"
#include "common/file_digest.h"
#include "common/sha256.h"
#include "fuzz_support.h"
#include "io/format2_file.h"
#include "ops/format2.h"
#include "patch/stream_join.h"

using namespace bindelta;
using namespace bindelta::fuzz;

namespace {

void reseal(Bytes& file) {
  if (file.size() < kSkippableHeaderSize) return;
  const std::size_t payload = get_u32_le(file.data() + 4);
  if (payload < kFormat2CheckSize || payload > file.size() - kSkippableHeaderSize) return;
  const std::size_t check_at = kSkippableHeaderSize + payload - kFormat2CheckSize;
  Sha256 check;
  check.update(ByteSpan(file).subspan(kSkippableHeaderSize, payload - kFormat2CheckSize));
  check.update(ByteSpan(file).subspan(kSkippableHeaderSize + payload));
  const Sha256Digest digest = check.finish();
  std::copy_n(digest.begin(), kFormat2CheckSize, file.begin() + static_cast<std::ptrdiff_t>(check_at));
}

// The decoded streams read back through the join, or nullopt where the
// join fails.
std::optional<Bytes> joined_streams(const Format2Patch& patch) {
  StreamJoin join(patch.header.coding, patch.spans());
  Bytes joined;
  std::uint8_t piece[4096];
  for (;;) {
    auto got = join.read(piece);
    if (!got.ok()) return std::nullopt;
    if (*got == 0) return joined;
    joined.insert(joined.end(), piece, piece + *got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  const std::uint8_t flags = input.byte();
  const ByteSpan old_data = input.take(input.u16());
  const ByteSpan rest = input.rest();
  const Bytes old_copy(old_data.begin(), old_data.end());
  Bytes file(rest.begin(), rest.end());
  if (flags & 1) reseal(file);

  ByteBuffer output;
  const IoResult<> result = apply_format2(old_copy, file, &output, {}, nullptr, UINT64_MAX, nullptr);
  auto patch = decode_format2_file(file, old_copy);
  if (!result.ok()) {
    FUZZ_CHECK(output.size() == 0, "output after a failure: " + result.error().text());
    // (The applier holds the old data for a prefixed frame only up to the
    // writer's bound.)
    if (!patch.ok() || patch->header.old_size != old_copy.size() || file_digest(patch->header.digests, old_copy) != patch->header.old_hash ||
        (patch->header.extra_prefix &&
         old_copy.size() + patch->header.raw_size[kExtraBytes] > kPrefixWindowLimit)) {
      return 0;
    }
    const std::optional<Bytes> joined = joined_streams(*patch);
    if (!joined) return 0;
    const Applied whole = reference_apply(ByteSpan(old_copy), *joined);
    FUZZ_CHECK(!whole.ok || whole.output.size() != patch->header.new_size ||
                   file_digest(patch->header.digests, whole.output) != patch->header.new_hash,
               "refused, but the whole file decodes to the new data: " + result.error().text());
    return 0;
  }
  FUZZ_CHECK(patch.ok(), "applied, but the file does not decode");
  FUZZ_CHECK(output.size() == patch->header.new_size, "new size differs from the header's");
  FUZZ_CHECK(file_digest(patch->header.digests, output.bytes()) == patch->header.new_hash, "new digest differs from the header's");
  const std::optional<Bytes> joined = joined_streams(*patch);
  FUZZ_CHECK(joined.has_value(), "the join fails on a second reading");
  const Applied expected = reference_apply(ByteSpan(old_copy), *joined);
  check_against_reference("format 2 reader", result, output, expected);
  return 0;
}
