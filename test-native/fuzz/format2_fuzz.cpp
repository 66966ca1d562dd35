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
#include <algorithm>

#include "common/byte_buffer.h"
#include "common/patch_format2.h"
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
  if (!result.ok()) {
    FUZZ_CHECK(output.size() == 0, "output after a failure: " + result.error().text());
    return 0;
  }
  auto patch = decode_format2_file(file, old_copy);
  FUZZ_CHECK(patch.ok(), "applied, but the file does not decode");
  FUZZ_CHECK(output.size() == patch->header.new_size, "new size differs from the header's");
  FUZZ_CHECK(sha256(output.bytes()) == patch->header.new_hash, "new digest differs from the header's");
  StreamJoin join(patch->header.coding, patch->spans());
  Bytes joined;
  std::uint8_t piece[4096];
  for (;;) {
    auto got = join.read(piece);
    FUZZ_CHECK(got.ok(), "the join fails on a second reading");
    if (*got == 0) break;
    joined.insert(joined.end(), piece, piece + *got);
  }
  const Applied expected = reference_apply(ByteSpan(old_copy), joined);
  check_against_reference("format 2 reader", result, output, expected);
  return 0;
}
