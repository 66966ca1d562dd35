// The applier over raw patch-stream bytes.
//
// Input: one byte choosing the read pattern of the source (sizes and
// interruptions), two bytes of old-data length (little-endian, clipped to
// what is there), the old data, then the stream. The applier must agree with
// the reference applier on success, on the error text and on the new data,
// whatever sizes the source delivers in, and its output buffer may only have
// grown with what the stream delivered.
#include "common/byte_buffer.h"
#include "fuzz_support.h"
#include "patch/apply_patch.h"

using namespace bindelta;
using namespace bindelta::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  const std::uint8_t pattern = input.byte();
  const ByteSpan old_data = input.take(input.u16());
  const ByteSpan stream = input.rest();

  // A copy of its own, so that a read past the old data shows under ASan.
  const Bytes old_copy(old_data.begin(), old_data.end());
  auto source = MemorySource::with_pattern(stream, pattern);
  ByteBuffer output;
  const IoResult<> result = apply_patch(ByteSpan(old_copy), source, output);
  const Applied expected = reference_apply(ByteSpan(old_copy), stream);

  check_against_reference("applier", result, output, expected);
  // Nothing is reserved from claimed lengths: growth doubles from 8 KiB only
  // when the buffer is full, so it is never more than twice what arrived.
  FUZZ_CHECK(output.size() <= stream.size(), "more output than stream bytes");
  FUZZ_CHECK(output.capacity() <= std::max<std::size_t>(8192, 2 * output.size()),
             "output buffer grew beyond what the stream delivered");
  return 0;
}
