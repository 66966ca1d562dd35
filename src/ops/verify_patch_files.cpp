#include "ops/verify_patch_files.h"

#include <memory>
#include <string>

#include "io/file.h"
#include "io/memory_limit.h"
#include "ops/new_data.h"
#include "ops/patch_files.h"

namespace bindelta {

IoResult<bool> verify_patch_files(std::string_view old_path, std::string_view new_path,
                                  std::string_view patch_path, const PatchOptions& options) {
  // The files stay open until the answer is known, and an answer from a
  // file that changed meanwhile is no answer.
  const PathBase& base = options.base;
  BD_ASSIGN(FileHandle old_file, about(open_input(old_path, /*allow_directory=*/true, base), old_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  // Neither file is held: the old file is read where the entries point and
  // the new file compared, piece by piece, with what the patch rebuilds.
  const MemoryCheck memory{effective_memory_limit(options.memory_limit, options.memory_sources),
                           "verify " + std::string(old_path)};
  if (!memory.limit.allows(kApplyMemory)) {
    return memory_limit_error(memory.work, kApplyMemory, memory.limit).about(old_path);
  }
  BD_ASSIGN(std::unique_ptr<FileReader> old_data,
            about(FileReader::open(old_file, std::string(old_path), old_stamp.size, kOldWindow), old_path));
  // A directory fails here, at its first read.
  if (old_stamp.size != 0) BD_TRY(old_data->view(0, 1));
  BD_ASSIGN(FileHandle new_file, about(open_input(new_path, /*allow_directory=*/true, base), new_path));
  BD_ASSIGN(FileStamp new_stamp, about(stamp_of(new_file), new_path));
  BD_ASSIGN(std::unique_ptr<FileReader> new_data,
            about(FileReader::open(new_file, std::string(new_path), new_stamp.size, FileReader::kBlock * FileReader::kMaxRun), new_path));
  if (new_stamp.size != 0) BD_TRY(new_data->view(0, 1));
  CompareSink compare(*new_data);
  BD_TRY(naming_old_file(apply_patch_file(*old_data, patch_path, compare, &compare, options.max_output_size,
                                          options.control, base, memory),
                         old_path));
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  BD_TRY(check_unchanged(new_file, new_path, new_stamp));
  return compare.matches();
}

}  // namespace bindelta
