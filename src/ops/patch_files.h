// The patch operation: old file + patch file -> new file, written as it is
// made to a staged file moved into place at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/positioned_source.h"
#include "io/file.h"
#include "ops/new_data.h"
#include "ops/options.h"

namespace bindelta {

// What an application holds: the buffers of the readers and of the
// output, the decoders' contexts, and a verification's reader of the new
// file. The zstd windows of the patch's frames (which the frames' headers
// give, within the library's bound of 2^27 bytes) come on top, and the old
// file for a second-format patch whose extra bytes refer to it (at most
// 32 MiB with them, as the writer makes it).
inline constexpr std::uint64_t kApplyMemory = std::uint64_t{32} << 20;
// The old file's cache, within kApplyMemory.
inline constexpr std::size_t kOldWindow = std::size_t{16} << 20;

// patch_files with the patch read from `patch`, an open descriptor (a
// pipe, a socket or a file, read from its current offset to its end)
// rather than a file named by a path; `patch_name` is what errors about
// the patch name (empty: none). The descriptor is read as the patch
// arrives, never with pread, and closed before the output is placed. The
// errors are patch_files' but for "Patch file not found: ", which cannot
// happen.
IoResult<> patch_descriptor(std::string_view old_path, std::string_view new_path, FileHandle patch,
                            std::string_view patch_name, const PatchOptions& options);

// What a patch or a verification may hold, and how its error names the
// work ("patch OLD", "verify OLD").
struct MemoryCheck {
  MemoryLimit limit;
  std::string work;
};

// Nothing on success; otherwise the failed step's error: "Old file not
// found: PATH", "Patch file not found: PATH", "Path is not a file: PATH"
// for a device, FIFO or socket at `new_path`, the applier's or the
// container's text, or the file layer's. A failed call never touches the
// file at `new_path`.
// The old file is read where the patch's entries point, and the new data
// goes to a staged file as it is made (moved into place once the patch has
// been applied whole and checked), so that memory stays within
// kApplyMemory whatever the sizes (the zstd windows and a second-format
// patch's prefix aside, see there). Past `options.memory_limit` (or the
// system's limit) the call fails with memory_limit_error ("not enough
// memory to patch OLD: ...") before anything is read: for kApplyMemory at
// the start, and for kApplyMemory and the old file's size once the header
// of a second-format patch that needs the old file whole is read.
// `options.control`, when given, watches and may stop the call.
IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const PatchOptions& options = {});

// As patch_files, with the patch's bytes read once from `patch` (a pipe or any descriptor
// read from its current position to its end; its size is not known), named `patch_name`
// in errors.
// A first-format patch streams through the decoder; a second-format one is
// read whole into memory first (its streams are read at their offsets), so
// that its size comes on top of the memory above.
IoResult<> patch_descriptor(std::string_view old_path, std::string_view new_path,
                            FileHandle patch, std::string_view patch_name,
                            const PatchOptions& options);

// Applies the patch file at `patch_path` to `old_data`, handing the new
// data to `sink` as it is made; `compare` is the sink when it is a
// verification's (a first-format header's new digest is then checked only
// where the new data matches). Errors name the patch file, but for a wrong
// old file (wrong_old_file(), from a patch with a header), which the caller
// names with naming_old_file, and those of other files, which name theirs.
// Those of its content are marked corrupt. A patch file that changed
// meanwhile fails. The sink may have had some of the new data when the call
// fails. `control` as for patch_files; `memory` as there.
IoResult<> apply_patch_file(PositionedSource& old_data, std::string_view patch_path, ByteSink& sink,
                            const CompareSink* compare, std::uint64_t max_output, Control* control,
                            const PathBase& base = {}, const MemoryCheck& memory = {});

// `result`, a wrong old file in it said to be about `old_path`.
IoResult<> naming_old_file(IoResult<> result, std::string_view old_path);

// Applies the patch `patch` (its bytes, either format) to `old_data`,
// appending the new data to `output`; errors as apply_patch_file's, naming
// no file.
IoResult<> apply_patch_bytes(ByteSpan old_data, ByteSpan patch, ByteBuffer& output, std::uint64_t max_output,
                             Control* control);

}  // namespace bindelta
