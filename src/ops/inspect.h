// Facts about files from their metadata alone: the size of a patch file, and
// the sizes of an old, a new and a patch file with the patch's share of the
// two inputs. Nothing is opened or decompressed.
#pragma once

#include <string_view>

#include "common/error.h"

namespace bindelta {

struct PatchInfo {
  double size = 0;  // "compressed" is always true and is not stored
};

struct CompressionRatio {
  double old_size = 0;
  double new_size = 0;
  double patch_size = 0;
  double ratio = 0;  // patch / (old + new) * 100; 0 when old + new is 0
};

IoResult<PatchInfo> get_patch_info_sync(std::string_view patch_path);
IoResult<CompressionRatio> get_compression_ratio_sync(std::string_view old_path, std::string_view new_path,
                                                      std::string_view patch_path);

}  // namespace bindelta
