// The patch operation: old file + patch file -> new file, built whole in
// memory and then written through a temporary file moved into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/memory.h"
#include "ops/options.h"

namespace bindelta {

// Nothing on success; otherwise the failed step's error: "Old file not
// found: PATH", "Patch file not found: PATH", "Path is not a file: PATH"
// for a device, FIFO or socket at `new_path`, the applier's or the
// container's text, or the file layer's. A failed call never touches the
// file at `new_path`.
// Memory: the old file's size is checked against `options.memory_limit`
// (or the system's limit) before it is read, a second-format patch's old +
// patch + new sizes once its header is read, and a first-format patch's
// old + new sizes once the new data is rebuilt, before it is staged; past
// the limit the call fails with memory_limit_error ("not enough memory to
// patch OLD: ...").
// `options.control`, when given, watches and may stop the call.
IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const PatchOptions& options = {});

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

// Applies the patch file at `patch_path` to `old_data`: into `output` when
// given, otherwise comparing with `expected` into `*matches`. Errors name the
// patch file, but for a wrong old file (wrong_old_file(), from a patch with
// a header), which the caller names with naming_old_file. Those of its
// content are marked corrupt. A patch file that changed meanwhile fails.
// `control` as for patch_files. A second-format patch whose header gives a
// new size that, with the old data, the patch file and `expected`, passes
// `memory.limit` fails with memory_limit_error before anything is rebuilt.
IoResult<> apply_patch_file(ByteSpan old_data, std::string_view patch_path, ByteBuffer* output,
                            ByteSpan expected, bool* matches, std::uint64_t max_output, Control* control,
                            const PathBase& base = {}, const MemoryCheck& memory = {});

// `result`, a wrong old file in it said to be about `old_path`.
IoResult<> naming_old_file(IoResult<> result, std::string_view old_path);

// Applies the patch `patch` (its bytes, either format) to `old_data`,
// appending the new data to `output`; errors as apply_patch_file's, naming
// no file.
IoResult<> apply_patch_bytes(ByteSpan old_data, ByteSpan patch, ByteBuffer& output, std::uint64_t max_output,
                             Control* control);

}  // namespace bindelta
