#include "patch/verify.h"

#include <variant>

#include "common/byte_buffer.h"
#include "io/container.h"
#include "io/file.h"
#include "patch/apply_patch.h"

namespace bindelta {

namespace {

// A whole input file in memory: mapped where the system allows it, which
// costs no copy, and read otherwise, so that a file that cannot be mapped
// (or cannot be read at all) behaves as reading it would.
class Input {
 public:
  static IoResult<Input> load(const FileHandle& file) {
    Input input;
    if (auto map = map_file(file)) {
      input.content_ = std::move(map).value();
    } else {
      BD_ASSIGN(ByteBuffer bytes, read_all(file));
      input.content_ = std::move(bytes);
    }
    return input;
  }

  ByteSpan bytes() const {
    if (const auto* map = std::get_if<FileMap>(&content_)) return map->bytes();
    return std::get<ByteBuffer>(content_).bytes();
  }

 private:
  std::variant<FileMap, ByteBuffer> content_;
};

}  // namespace

OpResult<bool> verify_patch_files(std::string_view old_path, std::string_view new_path,
                                  std::string_view patch_path) {
  // The files stay open until the answer is known.
  BD_ASSIGN(FileHandle old_file, open_read(old_path));
  BD_ASSIGN(Input old_data, Input::load(old_file));
  BD_ASSIGN(FileHandle new_file, open_read(new_path));
  BD_ASSIGN(Input new_data, Input::load(new_file));
  BD_ASSIGN(FileHandle patch_file, open_read(patch_path));
  BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(patch_file)));
  BD_ASSIGN(bool matches, patch_matches(old_data.bytes(), decoder, new_data.bytes()));
  return matches;
}

}  // namespace bindelta
