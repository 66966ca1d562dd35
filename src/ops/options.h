// The options of the long operations, each with the default that gives the
// behaviour of a call without options.
#pragma once

#include <cstdint>

namespace bindelta {

class Control;

struct DiffOptions {
  int level = 3;
  bool checksum = false;
  Control* control = nullptr;
};

struct PatchOptions {
  std::uint64_t max_output_size = UINT64_MAX;
  Control* control = nullptr;
};

}  // namespace bindelta
