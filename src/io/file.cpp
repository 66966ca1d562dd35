/*
 * Turns paths into owned descriptors and brings file contents into memory. A path is checked for
 * NUL bytes, opened relative to a PathBase and held by a FileHandle. Contents are then read in one
 * of two ways: read_file_block and FileReader go through read_exact_at, which takes explicit
 * positions and leaves the descriptor's offset alone, while read_all and read_some continue from
 * that offset and move it. A caller that needs a stable file takes stamp_of first and calls
 * check_unchanged when the reading is done.
 */
#include "io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "io/file_system.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

// statx where the system offers it, stat otherwise. `path` empty with
// AT_EMPTY_PATH queries the descriptor `dirfd`.
IoResult<FileMetadata> stat_at(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (file_system().statx(dirfd, path, flags, STATX_ALL, &sx) == 0) {
    return FileMetadata{sx.stx_mode, sx.stx_size};
  }
  // Only ENOSYS leads on to the older calls; another failure is the answer for this file.
  if (errno != ENOSYS) return IoError::last_os_error("statx");
  struct stat st {};
  int rc = (flags & AT_EMPTY_PATH) ? file_system().fstat(dirfd, &st) : file_system().fstatat(dirfd, path, &st, 0);
  if (rc != 0) return IoError::last_os_error((flags & AT_EMPTY_PATH) ? "fstat" : "stat");
  return FileMetadata{static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

PathBase PathBase::pinned() {
  PathBase base;
  const int fd = retry_on_eintr([] { return file_system().openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd >= 0) base.dir_ = std::make_shared<const FileHandle>(fd);
  return base;
}

int PathBase::at() const { return dir_ ? dir_->get() : AT_FDCWD; }

bool FileMetadata::is_regular() const { return (mode & S_IFMT) == S_IFREG; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor in reset() and then take back -1.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) file_system().close(fd_);
  fd_ = -1;
}

IoResult<> FileHandle::close() {
  if (fd_ < 0) return ok();
  // Released before the call, so that the destructor cannot close the same number again; by then
  // the system may have given it to another open.
  const int fd = release();
  if (file_system().close(fd) != 0 && errno != EINTR) return IoError::last_os_error("close");
  return ok();
}

IoResult<std::string> to_c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return std::string(path);
}

IoResult<FileMetadata> query_metadata(std::string_view path, const PathBase& base) {
  BD_ASSIGN(std::string c_path, to_c_path(path));
  return stat_at(base.at(), c_path.c_str(), 0);
}

bool is_regular_file(std::string_view path) {
  auto metadata = query_metadata(path);
  return metadata && metadata->is_regular();
}

IoResult<FileHandle> open_read(std::string_view path, const PathBase& base) {
  BD_ASSIGN(std::string c_path, to_c_path(path));
  const int fd = retry_on_eintr(
      [&] { return file_system().openat(base.at(), c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0); });
  if (fd < 0) return IoError::last_os_error("open");
  // The handle takes the descriptor before the fcntl calls, so that a failure there closes it on
  // the way out.
  FileHandle file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::last_os_error("fcntl");
  return file;
}

IoResult<FileHandle> open_input(std::string_view path, bool allow_directory, const PathBase& base) {
  auto file = open_read(path, base);
  if (!file) {
    // A socket cannot be opened at all (ENXIO); it is no more an input
    // than a FIFO is.
    auto metadata = query_metadata(path, base);
    if (file.error().os_code() == ENXIO && metadata && (metadata->mode & S_IFMT) == S_IFSOCK) {
      return IoError::from_errno(ENODEV, "open").as(Fault::NotAFile);
    }
    return file;
  }
  // Asks the descriptor, not the path: the type checked is that of the file really opened, even if
  // the path names another one by now.
  BD_ASSIGN(FileMetadata metadata, stat_at(file->get(), "", AT_EMPTY_PATH));
  const std::uint32_t type = metadata.mode & S_IFMT;
  if (type != S_IFREG && !(allow_directory && type == S_IFDIR)) return IoError::from_errno(ENODEV, "open").as(Fault::NotAFile);
  return file;
}

IoResult<FileStamp> stamp_of(const FileHandle& file) {
  struct statx sx {};
  if (file_system().statx(file.get(), "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx) == 0) {
    return FileStamp{sx.stx_size, sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec, sx.stx_ctime.tv_sec,
                     sx.stx_ctime.tv_nsec};
  }
  if (errno != ENOSYS) return IoError::last_os_error("statx");
  struct stat st {};
  if (file_system().fstat(file.get(), &st) != 0) return IoError::last_os_error("fstat");
  return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec), st.st_ctim.tv_sec,
                   static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
}

IoError changed_while_read(std::string_view path) {
  IoError error(IoErrorKind::Other, "File changed while it was read: " + std::string(path));
  return std::move(error).as(Fault::Changed).about(path);
}

IoResult<> check_unchanged(const FileHandle& file, std::string_view path, const FileStamp& stamp) {
  BD_ASSIGN(FileStamp now, about(stamp_of(file), path));
  if (now != stamp) return changed_while_read(path);
  return ok();
}

IoResult<> read_exact_at(const FileHandle& file, std::string_view path, std::uint64_t offset,
                         MutableByteSpan dst) {
  std::size_t done = 0;
  // pread may give fewer bytes than asked. With 10 wanted and 6 delivered, the next turn asks for
  // 4 at offset + 6. An empty dst makes no system call.
  while (done < dst.size()) {
    const ssize_t got = retry_on_eintr([&] {
      return file_system().pread(file.get(), dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
    });
    if (got < 0) return IoError::last_os_error("read").about(path);
    if (got == 0) return changed_while_read(path);
    done += static_cast<std::size_t>(got);
  }
  return ok();
}

IoResult<ByteBuffer> read_all(const FileHandle& file, const Control* control) {
  BD_ASSIGN(FileMetadata metadata, stat_at(file.get(), "", AT_EMPTY_PATH));
  // A pipe cannot seek and gives -1 here; remaining then stays 0 and the buffer grows as bytes
  // arrive. The length is only a first guess in any case: what ends the loop is a read of 0 bytes.
  off_t offset = ::lseek(file.get(), 0, SEEK_CUR);
  std::uint64_t remaining = 0;
  if (offset >= 0 && metadata.size > static_cast<std::uint64_t>(offset)) {
    remaining = metadata.size - static_cast<std::uint64_t>(offset);
  }
  if (remaining > SIZE_MAX) return IoError(IoErrorKind::OutOfMemory);
  ByteBuffer buffer;
  BD_TRY(buffer.reserve(static_cast<std::size_t>(remaining)));
  for (;;) {
    if (stopped(control)) return aborted();
    if (buffer.free_space() == 0) {
      // Full at the expected length: a small probe tells the end from a file
      // that grew, without doubling the buffer just to see a 0.
      std::uint8_t probe[8192];
      BD_ASSIGN(std::size_t got, read_some(file.get(), probe));
      if (got == 0) return buffer;
      BD_TRY(buffer.grow());
      std::memcpy(buffer.free_span().data(), probe, got);
      buffer.commit(got);
      continue;
    }
    const MutableByteSpan free = buffer.free_span();
    BD_ASSIGN(std::size_t got, read_some(file.get(), free.first(std::min(free.size(), kReadPiece))));
    if (got == 0) return buffer;
    buffer.commit(got);
  }
}

IoResult<FileBlock> read_file_block(const FileHandle& file, std::string_view path, std::uint64_t size,
                                    Control* control, std::uint64_t progress_to) {
  if (size == 0) return FileBlock{};
  if (size > SIZE_MAX) return IoError(IoErrorKind::OutOfMemory).about(path);
  FileBlock whole{LargeBlock::allocate(static_cast<std::size_t>(size), LargeBlock::kHugePages),
                  static_cast<std::size_t>(size)};
  if (!whole.block) return IoError(IoErrorKind::OutOfMemory).about(path);
  auto* to = static_cast<std::uint8_t*>(whole.block.data());
  const bool moving = control != nullptr && progress_to != 0 && control->phase() >= 0;
  const std::uint64_t progress_from = moving ? control->done(static_cast<unsigned>(control->phase())) : 0;
  // A file of 20 MiB is read in pieces of 8, 8 and 4 MiB. done is also the file position, so
  // reading starts at byte 0 whatever the descriptor's offset is.
  for (std::size_t done = 0; done < whole.size;) {
    if (moving ? control->poll() : stopped(control)) return aborted();
    const std::size_t piece = std::min(kReadPiece, whole.size - done);
    BD_TRY(read_exact_at(file, path, done, MutableByteSpan(to + done, piece)));
    done += piece;
    if (moving && progress_to > progress_from) control->raise(point_of(progress_from, progress_to, done, whole.size));
  }
  return whole;
}

IoResult<std::size_t> read_some(const FileHandle& file, MutableByteSpan dst) { return read_some(file.get(), dst); }

IoResult<FileHandle> duplicate(const FileHandle& file) {
  // The new descriptor shares its file offset with the old one, so read_some or read_all through
  // either moves both; positioned reads are not affected.
  const int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return IoError::last_os_error("dup");
  return FileHandle(fd);
}


FileReader::FileReader(const FileHandle& file, std::string path, std::uint64_t size, std::size_t places,
                       std::unique_ptr<std::uint8_t[]> buffer, std::unique_ptr<Place[]> held)
    : file_(file), path_(std::move(path)), size_(size), places_(places), buffer_(std::move(buffer)),
      places_data_(std::move(held)) {}

IoResult<std::unique_ptr<FileReader>> FileReader::open(const FileHandle& file, std::string path, std::uint64_t size,
                                                       std::size_t window) {
  // A file of 1,000,000 bytes has 16 blocks and the default window 64 places, so 16 places are
  // made. An empty file or a window of 0 still gets one place, which keeps the modulo by places_
  // defined.
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (size + kBlock - 1) / kBlock);
  const auto places = static_cast<std::size_t>(std::min<std::uint64_t>(blocks, std::max<std::size_t>(1, (window + kBlock - 1) / kBlock)));
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[places * kBlock]);
  std::unique_ptr<Place[]> tags(new (std::nothrow) Place[places]());
  std::unique_ptr<FileReader> reader;
  if (buffer && tags) {
    reader.reset(new (std::nothrow) FileReader(file, std::move(path), size, places, std::move(buffer), std::move(tags)));
  }
  if (!reader) return IoError(IoErrorKind::OutOfMemory);
  return reader;
}

// Brings the wanted bytes that lie in this block into its place, as a run when the block is
// last_miss_ and as a jump otherwise. A tag is cleared before its bytes are overwritten and set
// again only after the read succeeded, so a failed read leaves a place that holds nothing. The
// position must lie below size_: the unsigned subtractions rely on it.
IoResult<> FileReader::fill(std::uint64_t block, std::size_t at, std::size_t length) {
  const std::size_t place = static_cast<std::size_t>(block % places_);
  const std::uint64_t from = block * kBlock;
  const auto valid = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - from));
  if (block == last_miss_) {
    // A run goes on: whole blocks, as many as the run has earned.
    run_ = std::min(kMaxRun, 2 * run_);
    const std::uint64_t blocks = (size_ + kBlock - 1) / kBlock;
    std::size_t count = 1;
    // The run ends at the last place, at the end of the file or before a block already cached.
    // With 64 places, after a jump that reached the end of block 4, a miss on block 5 reads 5 and
    // 6, and the next miss, on block 7, reads 7 to 10.
    while (count < run_ && place + count < places_ && block + count < blocks &&
           places_data_[place + count].tag != block + count + 1) {
      ++count;
    }
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(count * kBlock, size_ - from));
    for (std::size_t k = 0; k < count; ++k) places_data_[place + k].tag = 0;
    BD_TRY(read_exact_at(file_, path_, from, MutableByteSpan(buffer_.get() + place * kBlock, bytes)));
    for (std::size_t k = 0; k < count; ++k) {
      const auto in_block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - (block + k) * kBlock));
      places_data_[place + k] = Place{block + k + 1, 0, in_block};
    }
    last_miss_ = block + count;
    return ok();
  }
  // A jump: the pages asked for (joined with what the place holds of the
  // same block), so that a short run costs a short read.
  run_ = 1;
  // Widened to whole pages: at 5000 with length 100 gives lo 4096 and hi 8192. In the file's last
  // block hi is cut to valid.
  std::size_t lo = at / kPage * kPage;
  std::size_t hi = std::min(valid, (at + std::min(length, valid - at) + kPage - 1) / kPage * kPage);
  Place& held = places_data_[place];
  std::uint8_t* const base = buffer_.get() + place * kBlock;
  if (held.tag == block + 1) {
    // Only what the place lacks: before what it holds, and after.
    const Place had = held;
    held.tag = 0;
    // The old and new ranges are joined without a gap, so that one lo and hi still describe the
    // place: holding [0, 4096) and asked for [12288, 16384), it reads [4096, 16384).
    if (lo < had.lo) BD_TRY(read_exact_at(file_, path_, from + lo, MutableByteSpan(base + lo, had.lo - lo)));
    if (hi > had.hi) BD_TRY(read_exact_at(file_, path_, from + had.hi, MutableByteSpan(base + had.hi, hi - had.hi)));
    lo = std::min(lo, had.lo);
    hi = std::max(hi, had.hi);
  } else {
    held.tag = 0;
    BD_TRY(read_exact_at(file_, path_, from + lo, MutableByteSpan(base + lo, hi - lo)));
  }
  held = Place{block + 1, lo, hi};
  // Only a read that reached the block's end lets a miss on the next block count as going on;
  // UINT64_MAX matches no block.
  last_miss_ = hi == valid ? block + 1 : UINT64_MAX;
  return ok();
}

// Gives bytes straight from the cache, perhaps fewer than length, so a caller that needs more asks
// again from where the span ended. The span points into buffer_, and a later view may overwrite
// it.
IoResult<ByteSpan> FileReader::view(std::uint64_t position, std::size_t length) {
  const std::uint64_t block = position / kBlock;
  const std::size_t place = static_cast<std::size_t>(block % places_);
  const auto at = static_cast<std::size_t>(position - block * kBlock);
  const Place* held = &places_data_[place];
  if (held->tag != block + 1 || at < held->lo || at >= held->hi) BD_TRY(fill(block, at, length));
  std::size_t end = held->hi;
  // Consecutive blocks held whole make one view.
  for (std::size_t k = 1; end - at < length && end == kBlock && place + k < places_ &&
                          places_data_[place + k].tag == block + k + 1 && places_data_[place + k].lo == 0;
       ++k) {
    const Place& next = places_data_[place + k];
    end = k * kBlock + next.hi;
    if (next.hi != kBlock) break;
  }
  return ByteSpan(buffer_.get() + place * kBlock + at, std::min(length, end - at));
}

// The new reader has a cache of its own and shares the open file; both read at explicit positions,
// so neither disturbs the other. A failure to allocate shows as nullptr.
std::unique_ptr<PositionedSource> FileReader::another(std::size_t window) const {
  auto reader = open(file_, path_, size_, window == 0 ? places_ * kBlock : window);
  if (!reader) return nullptr;
  return std::move(*reader);
}

}  // namespace bindelta
