// Verification: does a patch turn an old file into exactly a given new file?
// Reads both files whole, applies the patch in memory, compares; writes
// nothing.
#pragma once

#include <string_view>

#include "common/error.h"
#include "ops/options.h"

namespace bindelta {

// true when the rebuilt data equals the new file, false when it differs (in
// length or any byte); an error when a file cannot be read or the patch
// cannot be applied.
// `options.control`, when given, watches and may stop the call.
IoResult<bool> verify_patch_files(std::string_view old_path, std::string_view new_path,
                                  std::string_view patch_path, const PatchOptions& options = {});

}  // namespace bindelta
