#include "ops/inspect.h"

#include "io/file.h"

namespace bindelta {

IoResult<PatchInfo> get_patch_info_sync(std::string_view patch_path) {
  BD_ASSIGN(FileMetadata patch, about(query_metadata(patch_path), patch_path));
  return PatchInfo{static_cast<double>(patch.size)};
}

IoResult<CompressionRatio> get_compression_ratio_sync(std::string_view old_path, std::string_view new_path,
                                                      std::string_view patch_path) {
  BD_ASSIGN(FileMetadata old_file, about(query_metadata(old_path), old_path));
  BD_ASSIGN(FileMetadata new_file, about(query_metadata(new_path), new_path));
  BD_ASSIGN(FileMetadata patch, about(query_metadata(patch_path), patch_path));
  // The sum is taken as integers, so a ratio is 0 only when both inputs are
  // empty; it wraps only for inputs beyond 16 EiB together.
  std::uint64_t inputs = old_file.size + new_file.size;
  double ratio = inputs == 0 ? 0.0 : static_cast<double>(patch.size) / static_cast<double>(inputs) * 100.0;
  return CompressionRatio{static_cast<double>(old_file.size), static_cast<double>(new_file.size),
                          static_cast<double>(patch.size), ratio};
}

}  // namespace bindelta
