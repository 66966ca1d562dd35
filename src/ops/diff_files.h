// The diff operation: old file + new file -> patch file, written through a
// temporary file and moved into place only when complete.
#pragma once

#include <string_view>

#include "common/error.h"
#include "ops/options.h"

namespace bindelta {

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
