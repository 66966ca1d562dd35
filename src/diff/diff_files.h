// The diff operation: old file + new file -> patch file, written through a
// temporary file and moved into place only when complete.
#pragma once

#include <string_view>

#include "common/error.h"

namespace bindelta {

// Nothing on success; otherwise a GenericFailure whose reason is the failed
// step's text. A failed call leaves nothing in the temporary directory and
// never touches a file at `patch_path`.
OpResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path);

}  // namespace bindelta
