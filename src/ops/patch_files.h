// The patch operation: old file + patch file -> new file, built whole in
// memory and then written through a temporary file moved into place.
#pragma once

#include <string_view>

#include "common/error.h"
#include "ops/options.h"

namespace bindelta {

// Nothing on success; otherwise the failed step's error: "Old file not
// found: PATH", "Patch file not found: PATH", the applier's or the
// container's text, or the file layer's. A failed call never touches the
// file at `new_path`.
// `options.control`, when given, watches and may stop the call.
IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const PatchOptions& options = {});

}  // namespace bindelta
