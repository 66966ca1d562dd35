#include "ops/file_queries.h"

#include <string>

#include "io/file.h"

namespace bindelta {

IoResult<> expect_present(std::string_view path, std::string_view prefix) {
  if (query_metadata(path)) return ok();
  return IoError(IoErrorKind::Other, std::string(prefix) + std::string(path));
}

IoResult<> check_file_access_sync(std::string_view path) {
  BD_TRY(expect_present(path, "File not found: "));
  if (!is_regular_file(path)) return IoError(IoErrorKind::Other, "Path is not a file: " + std::string(path));
  BD_ASSIGN(FileHandle file, open_read(path));
  return ok();
}

IoResult<double> get_file_size_sync(std::string_view path) {
  BD_ASSIGN(FileMetadata metadata, query_metadata(path));
  return static_cast<double>(metadata.size);
}

}  // namespace bindelta
