// The diff operation: old file + new file -> patch file, written through a
// temporary file and moved into place only when complete.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "diff/diff_bytes.h"
#include "io/input_window.h"
#include "ops/options.h"

namespace bindelta {

// The new file of a diff comes into memory as the search reads it and leaves
// it as the reading moves on, so that it is never whole in memory beside the
// index. Pieces read again are read from the file again.
class WindowFeed final : public ScanProgress {
 public:
  explicit WindowFeed(InputWindow& window) : window_(window) {}
  void need(std::size_t from, std::size_t to) override { window_.need(from, to); }
  void passed(std::size_t pos) override { window_.release_below(pos); }

 private:
  InputWindow& window_;
};

// Nothing on success; otherwise the failed step's error: "Old file not
// found: PATH", "New file not found: PATH", or the text of the file layer,
// the container or the diff engine. A failed call leaves nothing in the
// temporary directory and never touches a file at `patch_path`.
//
// `options` may change the compression (never the stream inside) and let
// another thread watch and stop the call (a stopped call fails with
// `aborted()`, leaving nothing behind, like any other failure).
IoResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffOptions& options = {});

}  // namespace bindelta
