// The file-query operations, and the existence check the other operations
// open with.
#pragma once

#include <string_view>

#include "common/error.h"
#include "io/file.h"

namespace bindelta {

// Nothing when the metadata of `path` can be queried (links followed);
// otherwise the error whose text is `prefix` followed by the path as given,
// such as "Old file not found: a.bin".
IoResult<> expect_present(std::string_view path, std::string_view prefix, const PathBase& base = {});

// Nothing when `path` is a regular file that can be opened for reading;
// otherwise "File not found: PATH", "Path is not a file: PATH" or the
// system's text of the failed open.
IoResult<> check_file_access_sync(std::string_view path);

// The size in bytes of any file, links followed, or the system's text.
IoResult<double> get_file_size_sync(std::string_view path);

}  // namespace bindelta
