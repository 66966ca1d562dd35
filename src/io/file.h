// Input files: the metadata query that doubles as the existence check,
// read-only opening, read-only maps of whole files, and whole files in
// memory.
//
// Paths are handed to the system unchanged. A path holding a NUL byte cannot
// be, so every call that takes a path fails on it before any system call.
// Each returned owner (`FileHandle`, `FileMap`, `FileContents`) is move-only
// and releases its resource in its destructor; the operations close an
// input's descriptor as soon as its map exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/error.h"

namespace bindelta {

struct FileMetadata {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  bool is_regular() const;
};

// An owned file descriptor. The destructor closes it without reporting an
// error; `close` reports one, for a file whose writes a failed close could
// have lost.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset();
  // Closes the descriptor: nothing, or the system error (EINTR counts as
  // closed). Either way the handle owns nothing afterwards.
  IoResult<> close();

 private:
  int fd_ = -1;
};

// A read-only view of a whole file that outlives its descriptor. The system
// mapping is at least one byte long; the view of an empty file has length 0.
class FileMap {
 public:
  FileMap() = default;
  FileMap(FileMap&& other) noexcept;
  FileMap& operator=(FileMap&& other) noexcept;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap() { reset(); }

  ByteSpan bytes() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }
  void reset();
  // Lets the system take back the whole pages of the view within
  // [offset, offset + length): they leave this process's memory, and a later
  // read brings them back from the file. A hint; nothing can fail.
  void release(std::size_t offset, std::size_t length);

 private:
  friend IoResult<FileMap> map_file(const FileHandle& file);
  void* addr_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// Fails with "file name contained an unexpected NUL byte" (InvalidInput)
// when `path` holds a NUL; the C string otherwise.
IoResult<std::string> to_c_path(std::string_view path);

// statx (or stat where statx is missing) following symbolic links.
IoResult<FileMetadata> query_metadata(std::string_view path);
// A fresh query; false also when the query fails.
bool is_regular_file(std::string_view path);
// O_RDONLY | O_CLOEXEC.
IoResult<FileHandle> open_read(std::string_view path);
// Maps the file's current size read-only and shared.
IoResult<FileMap> map_file(const FileHandle& file);

// Reads the file from its current offset to the end into memory, sized first
// from its remaining length and grown if it turns out longer; "out of
// memory" when the bytes cannot be held.
IoResult<ByteBuffer> read_all(const FileHandle& file);

// A whole input file in memory: mapped where the system allows it, which
// costs no copy, and read otherwise, so that a file that cannot be mapped
// (or cannot be read at all) behaves as reading it would.
class FileContents {
 public:
  static IoResult<FileContents> load(const FileHandle& file);
  ByteSpan bytes() const;

 private:
  std::variant<FileMap, ByteBuffer> content_;
};

}  // namespace bindelta
