#include "patch/verify.h"

namespace bindelta {

OpResult<bool> verify_patch_files(std::string_view, std::string_view, std::string_view) {
  return AddonError::generic("verify is not available yet");
}

}  // namespace bindelta
