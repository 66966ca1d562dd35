#include "patch/patch_files.h"

#include <optional>
#include <string>

#include "common/byte_buffer.h"
#include "io/container.h"
#include "io/file.h"
#include "io/output.h"
#include "io/staged_output.h"
#include "patch/apply_patch.h"

namespace bindelta {

OpResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path) {
  if (!query_metadata(old_path)) return AddonError::generic("Old file not found: " + std::string(old_path));
  if (!query_metadata(patch_path)) return AddonError::generic("Patch file not found: " + std::string(patch_path));

  std::optional<FileMap> old_map;
  {
    BD_ASSIGN(FileHandle old_file, open_read(old_path));
    BD_ASSIGN(old_map, map_file(old_file));
  }

  // The whole new file is built in memory before anything is written, so a
  // patch that fails to apply never produces output on disk.
  ByteBuffer new_data;
  {
    BD_ASSIGN(FileHandle patch_file, open_read(patch_path));
    BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(patch_file)));
    BD_TRY(apply_patch(old_map->bytes(), decoder, new_data));
  }  // the decoder closes the patch file here, so new_path may name it

  BD_ASSIGN(TempOutput temp, create_temp_output(new_path));
  StagedOutput staged(temp.path);
  OutputWriter writer = std::move(temp.writer);
  BD_TRY(writer.write_all(new_data.bytes()));
  BD_TRY(writer.flush());
  BD_TRY(staged.move_to(new_path));
  return {};
}

}  // namespace bindelta
