// A temporary output that removes itself unless it was moved into place.
//
// The operations declare it before the writer (and encoder) that fill it, so
// on a failure those are released first, closing the file, and only then is
// the temporary file discarded.
#pragma once

#include <string>
#include <string_view>

#include "io/output.h"

namespace bindelta {

class StagedOutput {
 public:
  explicit StagedOutput(std::string path) : path_(std::move(path)) {}
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput() {
    if (!placed_) discard_output(path_);
  }

  // Moves the file onto `target`; on success there is nothing left to
  // discard.
  IoResult<> move_to(std::string_view target) {
    BD_TRY(move_into_place(path_, target));
    placed_ = true;
    return {};
  }

 private:
  std::string path_;
  bool placed_ = false;
};

}  // namespace bindelta
