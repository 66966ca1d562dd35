// patch_descriptor on the engine that rebuilds the new file in memory: the
// patch is read from its descriptor to the end (with read, so a pipe or a
// socket serves as well as a file), then applied as patch_buffers applies
// one, then the new file is staged and moved into place as patch_files
// does. Memory: the old file, the patch and the new file, each whole.
#include <algorithm>
#include <string>

#include "common/byte_buffer.h"
#include "common/patch_format2.h"
#include "io/file.h"
#include "io/format2_file.h"
#include "io/memory_limit.h"
#include "io/output.h"
#include "ops/file_queries.h"
#include "ops/patch_files.h"

namespace bindelta {

namespace {

// Writes in pieces a control can stop between, as patch_files does.
constexpr std::size_t kWatchedWrite = std::size_t{8} << 20;

IoResult<> write_output(OutputWriter& writer, ByteSpan data, Control* control) {
  if (control == nullptr) return writer.write_all(data);
  control->begin(kPatchWrite, data.size());
  for (std::size_t done = 0; done < data.size();) {
    if (control->poll()) return aborted();
    const std::size_t piece = std::min(kWatchedWrite, data.size() - done);
    BD_TRY(writer.write_all(data.subspan(done, piece)));
    done += piece;
    control->advance(done);
  }
  return ok();
}

// What a second-format patch's header says the work needs beside the old
// data and the patch: its new size (0 for any other patch, whose new size
// is known only once it is rebuilt).
std::uint64_t announced_new_size(ByteSpan patch) {
  if (patch.size() < kFormatProbeSize || !is_format2(patch.first(kFormatProbeSize))) return 0;
  const auto header = read_format2_header(patch);
  return header ? header->new_size : 0;
}

}  // namespace

IoResult<> patch_descriptor(std::string_view old_path, std::string_view new_path, FileHandle patch,
                            std::string_view patch_name, const PatchOptions& options) {
  const PathBase& base = options.base;
  BD_TRY(expect_present(old_path, "Old file not found: ", base));
  BD_ASSIGN(OutputTarget target, about(OutputTarget::resolve(new_path, base), new_path));
  BD_TRY(target.check());
  Control* control = options.control;

  BD_ASSIGN(FileHandle old_file, about(open_input(old_path, false, base), old_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  const MemoryLimit limit = effective_memory_limit(options.memory_limit, options.memory_sources);
  const std::string work = "patch " + std::string(old_path);
  if (!limit.allows(old_stamp.size)) return memory_limit_error(work, old_stamp.size, limit).about(old_path);
  BD_ASSIGN(FileBlock old_data, read_file_block(old_file, old_path, old_stamp.size, control));

  // The patch, to its end; the writer's side learns that the reading is
  // over when the descriptor closes.
  BD_ASSIGN(ByteBuffer patch_bytes, about(read_all(patch, control), patch_name));
  patch = FileHandle();
  std::uint64_t need = saturated_sum(old_stamp.size, patch_bytes.size());
  need = saturated_sum(need, announced_new_size(patch_bytes.bytes()));
  if (!limit.allows(need)) return memory_limit_error(work, need, limit).about(patch_name);

  ByteBuffer new_data;
  IoResult<> applied = apply_patch_bytes(old_data.bytes(), patch_bytes.bytes(), new_data, options.max_output_size,
                                         control);
  patch_bytes = ByteBuffer();
  if (!applied) {
    IoError error = std::move(applied).error();
    if (error.fault() == Fault::WrongOldFile) return std::move(error).about(old_path);
    return std::move(error).about(patch_name);
  }
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  if (const std::uint64_t total = saturated_sum(old_stamp.size, new_data.size()); !limit.allows(total)) {
    return memory_limit_error(work, total, limit).about(patch_name);
  }

  BD_ASSIGN(StagedOutput output, about(StagedOutput::create(target, "/dev/shm", base), new_path));
  BD_TRY(about(write_output(output.writer(), new_data.bytes(), control), new_path));
  BD_TRY(about(output.move_into_place(target, control, options.mode), new_path));
  if (control != nullptr) control->complete();
  return ok();
}

}  // namespace bindelta
