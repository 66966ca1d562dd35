// Byte strings as the tests build them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace bindelta::testing_support {

using Bytes = std::vector<std::uint8_t>;

// Each char keeps its bit pattern, so those from 0x80 up become 128 to 255. A literal converted to
// string_view ends at its first NUL.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes bytes_of(ByteSpan data) { return Bytes(data.begin(), data.end()); }

// Joins the parts in the order given; empty ones add nothing.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace bindelta::testing_support
