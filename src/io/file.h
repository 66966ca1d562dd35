// Input files: the metadata query that doubles as the existence check,
// read-only opening, reading, and the stamps that tell whether a file
// changed while it was read.
//
// Paths are handed to the system unchanged. A path holding a NUL byte cannot
// be, so every call that takes a path fails on it before any system call.
// Inputs are read, never mapped: a file that another process truncates
// meanwhile gives a short read, never a fault. `FileHandle` is move-only and
// closes its descriptor in its destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/positioned_source.h"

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

// The directory relative paths are resolved in. An empty base is the
// process's current directory at each use; `pinned()` holds the current
// directory as it is at that moment (an O_PATH descriptor), so that every
// step of a call resolves its paths where the call was made, whatever
// changes the current directory meanwhile. Copies share the descriptor,
// which is closed with the last of them.
class PathBase {
 public:
  PathBase() = default;
  // The current directory now; empty when it cannot be opened (the paths
  // are then resolved at each use, as without a base).
  static PathBase pinned();
  // The directory descriptor for the *at() system calls.
  int at() const;

 private:
  std::shared_ptr<const FileHandle> dir_;
};

// What identifies one version of a file's contents: its size and its
// modification and change times. A file rewritten, truncated or extended
// while it is read shows another stamp afterwards.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Fails with "file name contained an unexpected NUL byte" (InvalidInput)
// when `path` holds a NUL; the C string otherwise.
IoResult<std::string> to_c_path(std::string_view path);

// statx (or stat where statx is missing) following symbolic links.
IoResult<FileMetadata> query_metadata(std::string_view path, const PathBase& base = {});
// A fresh query; false also when the query fails.
bool is_regular_file(std::string_view path);
// O_RDONLY | O_CLOEXEC | O_NOCTTY, opened with O_NONBLOCK (cleared
// afterwards) so that neither a FIFO nor a device can make the open wait.
IoResult<FileHandle> open_read(std::string_view path, const PathBase& base = {});
// open_read for an input whose contents an operation reads: anything but a
// regular file (after links) fails at once with ENODEV ("No such device
// (os error 19)"), a socket included, which cannot even be opened; a
// directory passes when `allow_directory` is set, so that reading it fails
// as a read of a directory does ("Is a directory (os error 21)").
IoResult<FileHandle> open_input(std::string_view path, bool allow_directory = false, const PathBase& base = {});

// The stamp of the open file.
IoResult<FileStamp> stamp_of(const FileHandle& file);
// A second descriptor of the same open file (dup), closed on its own.
IoResult<FileHandle> duplicate(const FileHandle& file);

// Nothing when the open file at `path` still has `stamp`; otherwise
// changed_while_read.
IoResult<> check_unchanged(const FileHandle& file, std::string_view path, const FileStamp& stamp);
// "File changed while it was read: " and the path.
IoError changed_while_read(std::string_view path);

// Reads exactly `dst.size()` bytes of the file at `path` from `offset` on;
// a file that ends sooner has changed since its size was taken
// (changed_while_read).
IoResult<> read_exact_at(const FileHandle& file, std::string_view path, std::uint64_t offset,
                         MutableByteSpan dst);

// A whole file in one large block (common/memory.h) that asks for huge
// pages: far fewer page faults while it is read in, and fewer TLB misses
// when it is read at random.
struct FileBlock {
  LargeBlock block;
  std::size_t size = 0;
  ByteSpan bytes() const { return {static_cast<const std::uint8_t*>(block.data()), size}; }
};

// Reads the `size` bytes of the file at `path` (its size as its stamp gave
// it) into a FileBlock, in pieces between which a stopped `control` ends
// the reading with aborted(); "out of memory" (about `path`) when the block
// cannot be had. With `progress_to` set, the control's current phase moves
// from where it stands to `progress_to` as the bytes come in, and the
// control is polled after each piece.
IoResult<FileBlock> read_file_block(const FileHandle& file, std::string_view path, std::uint64_t size,
                                    Control* control = nullptr, std::uint64_t progress_to = 0);

// Reads the file from its current offset to the end into memory, sized first
// from its remaining length and grown if it turns out longer; "out of
// memory" when the bytes cannot be held. Reads at most kReadPiece bytes at a
// time, between which a stopped `control` ends the reading with aborted().
IoResult<ByteBuffer> read_all(const FileHandle& file, const Control* control = nullptr);

// One read of the file from its current offset: the count (0 at its end),
// an interrupted read repeated.
IoResult<std::size_t> read_some(const FileHandle& file, MutableByteSpan dst);

// The most a read of a whole input asks the system for at once: a few
// milliseconds of reading, so that a stop is heard between two of them.
inline constexpr std::size_t kReadPiece = std::size_t{8} << 20;


// A file read at positions through a cache of its own: blocks of kBlock
// bytes, each with its place in a buffer of `window` bytes (block i at
// place i modulo the number of places). A read that goes on where the last
// ended takes whole blocks, as many as the reads before it ran on without
// a gap (doubling up to kMaxRun); a jump reads only the pages it asks for
// (a place may hold part of its block). So a long run costs few system
// calls, a jump little more than it needs, and a file no larger than the
// window is read about once however its entries jump. The file must outlive the reader; the bytes
// past `size` (the size its stamp gave) are never read, and a file that
// ends sooner fails with changed_while_read.
class FileReader final : public PositionedSource {
 public:
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  static constexpr std::size_t kMaxRun = 16;
  static constexpr std::size_t kWindow = std::size_t{4} << 20;

  // "out of memory" when the buffer cannot be had. `window` is rounded up
  // to whole blocks (and down to the file's size).
  static IoResult<std::unique_ptr<FileReader>> open(const FileHandle& file, std::string path, std::uint64_t size,
                                                    std::size_t window = kWindow);

  std::uint64_t size() const override { return size_; }
  IoResult<ByteSpan> view(std::uint64_t position, std::size_t length) override;
  std::unique_ptr<PositionedSource> another(std::size_t window = 0) const override;

 private:
  // What a place holds: bytes [lo, hi) of block tag - 1 (tag 0: nothing).
  struct Place {
    std::uint64_t tag = 0;
    std::size_t lo = 0;
    std::size_t hi = 0;
  };
  static constexpr std::size_t kPage = 4096;

  FileReader(const FileHandle& file, std::string path, std::uint64_t size, std::size_t places,
             std::unique_ptr<std::uint8_t[]> buffer, std::unique_ptr<Place[]> held);
  // Reads block `block` (from `at`, `length` bytes wanted) into its place.
  IoResult<> fill(std::uint64_t block, std::size_t at, std::size_t length);

  const FileHandle& file_;
  std::string path_;
  std::uint64_t size_;
  std::size_t places_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::unique_ptr<Place[]> places_data_;
  std::uint64_t last_miss_ = UINT64_MAX;    // the block after the last run read
  std::size_t run_ = 1;                     // blocks the next onward read takes
};

}  // namespace bindelta
