#include "ops/patch_files.h"

#include <optional>

#include "common/byte_buffer.h"
#include "io/container.h"
#include "io/file.h"
#include "io/output.h"
#include "ops/file_queries.h"
#include "patch/apply_patch.h"

namespace bindelta {

IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path) {
  BD_TRY(expect_present(old_path, "Old file not found: "));
  BD_TRY(expect_present(patch_path, "Patch file not found: "));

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

  BD_ASSIGN(StagedOutput output, StagedOutput::create(new_path));
  BD_TRY(output.writer().write_all(new_data.bytes()));
  return output.move_into_place(new_path);
}

}  // namespace bindelta
