// The names of outputs: a target's file name, the temporary directory, and
// the temporary names staged files are given ("bsdiff_", the target's file
// name, a random suffix).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "io/file.h"

namespace bindelta {

// The temporary path for `target`: the temporary directory, a "/" unless the
// directory is empty or already ends in one, then "bsdiff_", the target's
// file name and a fresh random suffix. The directory is chosen afresh at
// every call and is neither created nor examined further.
//
// Fails with "Invalid file path" (InvalidInput) when the target has no file
// name: it is empty, only slashes, "." or "./", or ends in "..". A file name
// too long for the whole temporary name to fit within NAME_MAX is shortened
// (at a character boundary) just enough to fit; nothing else is altered.
IoResult<std::string> temp_output_path(std::string_view target);
// The same with `shm_dir` tried in place of "/dev/shm" (for tests).
IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir);

// The pieces the rest of the output layer builds on.

// Where the file name of a target sits in it.
struct TargetName {
  std::string_view dir;   // everything before the name: "" or ending in "/"
  std::string_view name;
};

// Splits at runs of "/", ignores a trailing "/" and every "." that is not the
// first component; the last component is the name if it is an ordinary one.
std::optional<TargetName> split_target(std::string_view target);

// "Invalid file path" (InvalidInput).
IoError invalid_path();

// A fresh temporary file name for `name`: "bsdiff_", the name shortened to
// fit within NAME_MAX, a random suffix.
IoResult<std::string> temp_name(std::string_view name);

// The temporary directory: `shm_dir` when its metadata can be had (a
// relative one against `base`), else $TMPDIR byte for byte, else "/tmp".
std::string choose_temp_dir(std::string_view shm_dir, const PathBase& base);

}  // namespace bindelta
