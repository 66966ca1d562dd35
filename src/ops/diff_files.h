// The diff operation: old file + new file -> patch file, written through a
// temporary file and moved into place only when complete.
#pragma once

#include <string_view>

#include "common/error.h"

namespace bindelta {

// Nothing on success; otherwise the failed step's error: "Old file not
// found: PATH", "New file not found: PATH", or the text of the file layer,
// the container or the diff engine. A failed call leaves nothing in the
// temporary directory and never touches a file at `patch_path`.
IoResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path);

}  // namespace bindelta
