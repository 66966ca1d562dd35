// The patch operation: old file + patch file -> new file, built whole in
// memory and then written through a temporary file moved into place.
#pragma once

#include <string_view>

#include "common/error.h"

namespace bindelta {

// Nothing on success; otherwise a GenericFailure whose reason is the failed
// step's text. A failed call never touches the file at `new_path`.
OpResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path);

}  // namespace bindelta
