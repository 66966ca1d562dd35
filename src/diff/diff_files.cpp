#include "diff/diff_files.h"

#include <optional>
#include <string>

#include "diff/diff_bytes.h"
#include "io/container.h"
#include "io/file.h"
#include "io/output.h"
#include "io/staged_output.h"

namespace bindelta {

OpResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path) {
  if (!query_metadata(old_path)) return AddonError::generic("Old file not found: " + std::string(old_path));
  if (!query_metadata(new_path)) return AddonError::generic("New file not found: " + std::string(new_path));

  // Both inputs are opened before either is mapped, as the steps go; each
  // descriptor is closed as soon as its map exists.
  std::optional<FileMap> old_map;
  std::optional<FileMap> new_map;
  {
    BD_ASSIGN(FileHandle old_file, open_read(old_path));
    BD_ASSIGN(FileHandle new_file, open_read(new_path));
    BD_ASSIGN(old_map, map_file(old_file));
    BD_ASSIGN(new_map, map_file(new_file));
  }

  BD_ASSIGN(TempOutput temp, create_temp_output(patch_path));
  StagedOutput staged(temp.path);
  BD_ASSIGN(PatchEncoder encoder, create_encoder(std::move(temp.writer)));
  BD_TRY(diff_bytes(old_map->bytes(), new_map->bytes(), encoder));
  BD_ASSIGN(OutputWriter writer, finish_encoder(std::move(encoder)));
  BD_TRY(writer.flush());
  { OutputWriter closed = std::move(writer); }  // closes the temporary file before the move
  BD_TRY(staged.move_to(patch_path));
  return {};
}

}  // namespace bindelta
