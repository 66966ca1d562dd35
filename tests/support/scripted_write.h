// A system write that follows a script, for the tests of the staged output's
// write buffer and of what a failed write leaves behind.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "io/output_writer.h"

namespace bindelta::testing_support {

// Each call takes the next scripted step, then accepts everything once the
// script is used up. A step either fails with an errno or accepts at most a
// number of bytes.
struct FakeSystem {
  struct Step {
    int error = 0;
    std::size_t limit = SIZE_MAX;
  };
  std::deque<Step> script;
  std::vector<std::size_t> calls;  // the size offered to each call
  std::string written;

  WriteFunction function() {
    return [this](int, const void* data, std::size_t size) -> std::ptrdiff_t {
      calls.push_back(size);
      Step step;
      if (!script.empty()) {
        step = script.front();
        script.pop_front();
      }
      if (step.error != 0) {
        errno = step.error;
        return -1;
      }
      std::size_t n = std::min(size, step.limit);
      written.append(static_cast<const char*>(data), n);
      return static_cast<std::ptrdiff_t>(n);
    };
  }
};

}  // namespace bindelta::testing_support
