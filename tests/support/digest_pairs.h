// The generated pairs whose patch streams the digest tables pin
// (diff_stream_digests.inc), in table order. The same pairs are made by the
// digest test and by the tool that writes the tables (regen_digests.cpp).
#pragma once

#include <string>
#include <vector>

#include "support/bytes.h"

namespace bindelta::testing_support {

struct DigestPair {
  std::string name;
  Bytes old_data;
  Bytes new_data;
};

// Random pairs of up to 3000 bytes over alphabets of 1 to 256 values.
std::vector<DigestPair> random_pairs();
// Random old data of up to 20000 bytes and a version of it with edits.
std::vector<DigestPair> edited_pairs();
// Periodic, text-like, repetitive and mixed data with changes.
std::vector<DigestPair> structured_pairs();
// Periodic data of periods 1 to 16, with small edits, and stretches of
// different periods.
std::vector<DigestPair> periodic_pairs();
// Pairs of a few MiB, long enough for the search to use helper threads.
std::vector<DigestPair> threaded_pairs();

}  // namespace bindelta::testing_support
