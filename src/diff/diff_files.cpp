#include "diff/diff_files.h"

#include <string>

#include "io/file.h"

namespace bindelta {

OpResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view) {
  if (!query_metadata(old_path)) return AddonError::generic("Old file not found: " + std::string(old_path));
  if (!query_metadata(new_path)) return AddonError::generic("New file not found: " + std::string(new_path));
  return AddonError::generic("diff is not available yet");
}

}  // namespace bindelta
