// patch_descriptor on the engine that rebuilds the new file in memory. The
// first bytes of the descriptor are read (with read, so that a pipe or a
// socket serves as well as a file) to tell the format. A first-format patch
// is then decoded and applied as its bytes arrive; a second-format one is
// read to its end first and applied as patch_buffers applies one. The new
// file is staged and moved into place as patch_files does. Memory: the old
// file and the whole new file (and a second-format patch, whole).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/byte_buffer.h"
#include "common/patch_format2.h"
#include "common/patch_header1.h"
#include "common/sha256.h"
#include "io/container.h"
#include "io/file.h"
#include "io/format2_file.h"
#include "io/memory_limit.h"
#include "io/output.h"
#include "io/stream_channel.h"
#include "ops/file_queries.h"
#include "ops/format2.h"
#include "ops/patch_files.h"
#include "patch/apply_patch.h"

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

// As patch_files classifies: a failed read is the system's; anything else
// the patch made, apart from the size cap, a wrong old file and a stop, is
// marked corrupt.
IoError classify(IoError error) {
  const Fault fault = error.fault();
  const bool content = error.kind() != IoErrorKind::Os && fault != Fault::OutOfMemory && fault != Fault::Aborted &&
                       fault != Fault::TooLarge && fault != Fault::WrongOldFile;
  if (content) return std::move(error).as_corrupt();
  return error;
}

// A first-format patch, read from `patch` after its first bytes `start`
// (which hold its header, when it has one) into `output`. A header's old
// data is checked before the rest of the patch is read, its new data once
// it is rebuilt.
IoResult<> apply_format1(ByteSpan old_data, ByteSpan start, FileHandle patch, ByteBuffer& output,
                         std::uint64_t max_output, Control* control) {
  std::optional<Format1Header> header;
  if (has_format1_header(start.first(std::min(start.size(), kFormatProbeSize)))) {
    header = decode_format1_header(start);
    if (!header) return IoError(IoErrorKind::InvalidData);
    if (header->new_size > max_output) return output_too_large(max_output);
    if (header->old_size != old_data.size() || sha256(old_data) != header->old_hash) return wrong_old_file();
  }
  BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(patch), start));
  decoder.watch(control);
  if (poll(control)) return aborted();
  // The patch's length is not known: the phase counts the new bytes.
  if (control != nullptr) control->begin(kPatchApply, 0);
  BD_TRY(apply_patch(old_data, decoder, output, max_output, control));
  if (header && (output.size() != header->new_size || sha256(output.bytes()) != header->new_hash)) {
    return IoError(IoErrorKind::InvalidData);
  }
  if (control != nullptr) control->complete();
  return ok();
}

// What a second-format patch's header says the work needs beside the old
// data and the patch: its new size (0 when the header does not read).
std::uint64_t announced_new_size(ByteSpan patch) {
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

  // The first bytes tell the format, and hold a first-format header.
  std::uint8_t first[kHeader1MaxFrame] = {};
  BD_ASSIGN(std::size_t seen, about(read_start(patch, MutableByteSpan(first, sizeof first), control), patch_name));
  const ByteSpan start(first, seen);
  ByteBuffer new_data;
  IoResult<> applied;
  if (seen >= kFormatProbeSize && is_format2(start.first(kFormatProbeSize))) {
    BD_ASSIGN(ByteBuffer rest, about(read_all(patch, control), patch_name));
    patch = FileHandle();
    ByteBuffer whole;
    BD_TRY(about(whole.reserve(seen + rest.size()), patch_name));
    std::memcpy(whole.data(), first, seen);
    if (!rest.bytes().empty()) std::memcpy(whole.data() + seen, rest.data(), rest.size());
    whole.commit(seen + rest.size());
    rest = ByteBuffer();
    std::uint64_t need = saturated_sum(old_stamp.size, whole.size());
    need = saturated_sum(need, announced_new_size(whole.bytes()));
    if (!limit.allows(need)) return memory_limit_error(work, need, limit).about(patch_name);
    applied = apply_patch_bytes(old_data.bytes(), whole.bytes(), new_data, options.max_output_size, control);
  } else {
    applied = apply_format1(old_data.bytes(), start, std::move(patch), new_data, options.max_output_size, control);
    if (!applied) applied = classify(std::move(applied).error());
  }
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
