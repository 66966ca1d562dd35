// Writes the digest tables of the generated pairs (diff_stream_digests.inc)
// from the reference diff (reference.h): the reference sort, a plain binary
// search and a plain loop over the entries, none of it the code the digest
// test checks.
//
//   cmake --build build --target regen-digests
//
// rewrites the table beside the C++ tests in the source tree; run by hand
// as `regen_digests FILE` it writes FILE (standard output without one). A
// change of the table is a change of the patch format: `git diff` shows it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/digest_pairs.h"
#include "support/reference.h"
#include "support/sha256.h"

namespace bindelta::testing_support {
namespace {

void write_table(std::ostream& out, const char* name, const std::vector<DigestPair>& pairs) {
  out << "constexpr Digest " << name << "[] = {\n";
  for (const DigestPair& pair : pairs) {
    Sha256 sha;
    sha.update(reference_diff(pair.old_data, pair.new_data));
    out << "    {\"" << pair.name << "\", \"" << sha.hex_digest() << "\"},\n";
  }
  out << "};\n";
}

}  // namespace
}  // namespace bindelta::testing_support

int main(int argc, char** argv) {
  using namespace bindelta::testing_support;
  std::ostringstream out;
  out << "// sha256 of the patch stream of every generated pair (support/digest_pairs.h),\n"
         "// in generation order, as the reference diff writes them. Written by\n"
         "// support/regen_digests.cpp; do not edit by hand.\n";
  write_table(out, "kRandomDigests", random_pairs());
  out << "\n";
  write_table(out, "kEditedDigests", edited_pairs());
  out << "\n";
  write_table(out, "kStructuredDigests", structured_pairs());
  out << "\n";
  write_table(out, "kThreadedDigests", threaded_pairs());
  out << "\n";
  write_table(out, "kPeriodicDigests", periodic_pairs());
  if (argc < 2) {
    std::cout << out.str();
    return 0;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) {
    std::fprintf(stderr, "regen_digests: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
