#include "patch/verify.h"

#include <cstring>

#include "common/byte_buffer.h"
#include "io/container.h"
#include "io/file.h"
#include "patch/apply_patch.h"

namespace bindelta {

OpResult<bool> verify_patch_files(std::string_view old_path, std::string_view new_path,
                                  std::string_view patch_path) {
  // The files stay open until the answer is known.
  BD_ASSIGN(FileHandle old_file, open_read(old_path));
  BD_ASSIGN(ByteBuffer old_data, read_all(old_file));
  BD_ASSIGN(FileHandle new_file, open_read(new_path));
  BD_ASSIGN(ByteBuffer new_data, read_all(new_file));
  BD_ASSIGN(FileHandle patch_file, open_read(patch_path));
  BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(patch_file)));

  ByteBuffer rebuilt;
  BD_TRY(apply_patch(old_data.bytes(), decoder, rebuilt));
  if (rebuilt.size() != new_data.size()) return false;
  return rebuilt.size() == 0 || std::memcmp(rebuilt.data(), new_data.data(), rebuilt.size()) == 0;
}

}  // namespace bindelta
