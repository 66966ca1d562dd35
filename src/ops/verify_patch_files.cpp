#include "ops/verify_patch_files.h"

#include "io/container.h"
#include "io/file.h"
#include "patch/apply_patch.h"

namespace bindelta {

IoResult<bool> verify_patch_files(std::string_view old_path, std::string_view new_path,
                                  std::string_view patch_path, const PatchOptions& options) {
  Control* control = options.control;
  // The files stay open until the answer is known.
  BD_ASSIGN(FileHandle old_file, open_read(old_path));
  BD_ASSIGN(FileContents old_data, FileContents::load(old_file));
  BD_ASSIGN(FileHandle new_file, open_read(new_path));
  BD_ASSIGN(FileContents new_data, FileContents::load(new_file));
  BD_ASSIGN(FileHandle patch_file, open_read(patch_path));
  BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(patch_file)));
  if (control == nullptr) return patch_matches(old_data.bytes(), decoder, new_data.bytes());
  if (control->poll()) return aborted();
  control->begin(kVerifyApply, new_data.bytes().size());
  BD_ASSIGN(bool same, patch_matches(old_data.bytes(), decoder, new_data.bytes(), control));
  control->complete();
  return same;
}

}  // namespace bindelta
