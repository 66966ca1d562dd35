#include "ops/file_queries.h"

#include <string>

#include "io/file.h"

namespace bindelta {

IoResult<> expect_present(std::string_view path, std::string_view prefix, const PathBase& base) {
  auto metadata = query_metadata(path, base);
  if (metadata) return ok();
  // The query's error number stays as context beside the fixed text, which
  // says the file is not found whatever the number.
  return std::move(metadata).error().reworded(std::string(prefix) + std::string(path)).as(Fault::NotFound).about(path);
}

IoResult<> check_file_access_sync(std::string_view path) {
  BD_TRY(expect_present(path, "File not found: "));
  if (!is_regular_file(path)) {
    return IoError(IoErrorKind::Other, "Path is not a file: " + std::string(path)).as(Fault::NotAFile).about(path);
  }
  BD_ASSIGN(FileHandle file, about(open_read(path), path));
  return ok();
}

IoResult<double> get_file_size_sync(std::string_view path) {
  BD_ASSIGN(FileMetadata metadata, about(query_metadata(path), path));
  return static_cast<double>(metadata.size);
}

}  // namespace bindelta
