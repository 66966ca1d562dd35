#include "patch/patch_files.h"

namespace bindelta {

OpResult<> patch_files(std::string_view, std::string_view, std::string_view) {
  return AddonError::generic("patch is not available yet");
}

}  // namespace bindelta
