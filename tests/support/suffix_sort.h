// Suffix sorting of the old data by prefix doubling.
//
// The suffix array I of data of length n has n + 1 entries: I[k] is the start
// of the k-th smallest suffix, comparing bytes as unsigned values and putting
// a suffix before every longer suffix it is a prefix of. The empty suffix
// (position n) is always I[0].
//
// The suffixes are bucketed by their first byte, then every group of still
// tied suffixes is split pass by pass on the group number of the suffix h
// positions further on, h doubling each pass, until each suffix is alone.
// While sorting, the group array V (indexed by position) holds each suffix's
// group number, the index in I of the group's last member; a negative entry
// -L in I marks L finished entries that a pass skips in one step. When
// sorting ends V[p] is the rank of suffix p.
//
// The caller owns both arrays; nothing here allocates except the
// convenience overload, and nothing fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace bindelta {

// Sorts the suffixes of `old_data` into `suffix_array`, using `group_array`
// as work space. Both must hold exactly old_data.size() + 1 entries; their
// content on entry does not matter. On return `group_array` holds the rank of
// each position. When `passes` is given it receives the number of refinement
// passes run.
void suffix_sort(ByteSpan old_data, std::span<std::int64_t> suffix_array,
                 std::span<std::int64_t> group_array, int* passes = nullptr);

// The suffix array of `old_data` in a fresh vector. Throws std::bad_alloc
// when the arrays cannot be allocated; for tests and benchmarks.
std::vector<std::int64_t> suffix_sort(ByteSpan old_data, int* passes = nullptr);

// Refines the unfinished group I[start .. start + len - 1] (len >= 1) by the
// key V[I[k] + h]: reorders it, gives every new group its number in V and
// marks every one-member group finished. Every member p must satisfy
// p + h <= n.
void refine_group(std::span<std::int64_t> suffix_array, std::span<std::int64_t> group_array,
                  std::int64_t start, std::int64_t len, std::int64_t h);

}  // namespace bindelta
