// Reference pieces that are obviously right: slow, whole-input, without any
// of the engines' tricks. The tests compare the engines with them, and the
// digest tables are made with them (regen_digests.cpp), so that no digest
// comes from the code it checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "diff/matcher.h"
#include "support/bytes.h"

namespace bindelta::testing_support {

// What applying a whole, already decompressed stream gives: the new data, or
// the text of the first failing check, taken in the order the applier makes
// them (header, length sum, bytes delivered, old range, seek).
struct Applied {
  bool ok = false;
  std::string error;
  Bytes output;
};
Applied reference_apply(ByteSpan old_data, ByteSpan stream);

// The search as a plain binary search over the whole array: the window
// rules of find_match, each comparison done by memcmp.
Match reference_find_match(std::span<const std::int64_t> suffix_array, ByteSpan old_data, ByteSpan query);

// The patch stream of `old_data` to `new_data`, from the reference sort
// (suffix_sort.h), reference_find_match and a plain loop over the entries.
Bytes reference_diff(ByteSpan old_data, ByteSpan new_data);

}  // namespace bindelta::testing_support
