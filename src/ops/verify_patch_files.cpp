#include "ops/verify_patch_files.h"

#include <string>

#include "io/file.h"
#include "io/memory_limit.h"
#include "ops/patch_files.h"

namespace bindelta {

IoResult<bool> verify_patch_files(std::string_view old_path, std::string_view new_path,
                                  std::string_view patch_path, const PatchOptions& options) {
  // The files stay open until the answer is known, and an answer from a
  // file that changed meanwhile is no answer.
  const PathBase& base = options.base;
  BD_ASSIGN(FileHandle old_file, about(open_input(old_path, /*allow_directory=*/true, base), old_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  // Both files are held whole; the rebuilt data of a first-format patch is
  // compared as it comes and never held. Each size is checked before its
  // file is read.
  const MemoryCheck memory{effective_memory_limit(options.memory_limit, options.memory_sources),
                           "verify " + std::string(old_path)};
  if (!memory.limit.allows(old_stamp.size)) {
    return memory_limit_error(memory.work, old_stamp.size, memory.limit).about(old_path);
  }
  BD_ASSIGN(ByteBuffer old_data, about(read_all(old_file, options.control), old_path));
  BD_ASSIGN(FileHandle new_file, about(open_input(new_path, /*allow_directory=*/true, base), new_path));
  BD_ASSIGN(FileStamp new_stamp, about(stamp_of(new_file), new_path));
  if (const std::uint64_t need = saturated_sum(old_stamp.size, new_stamp.size); !memory.limit.allows(need)) {
    return memory_limit_error(memory.work, need, memory.limit).about(new_path);
  }
  BD_ASSIGN(ByteBuffer new_data, about(read_all(new_file, options.control), new_path));
  bool same = false;
  BD_TRY(naming_old_file(apply_patch_file(old_data.bytes(), patch_path, nullptr, new_data.bytes(), &same,
                                options.max_output_size, options.control, base, memory),
               old_path));
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  BD_TRY(check_unchanged(new_file, new_path, new_stamp));
  return same;
}

}  // namespace bindelta
