#include "io/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/system_call.h"

namespace bindelta {

namespace {

// statx where the system offers it, stat otherwise. `path` empty with
// AT_EMPTY_PATH queries the descriptor `dirfd`.
IoResult<FileMetadata> stat_at(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_ALL, &sx) == 0) {
    return FileMetadata{sx.stx_mode, sx.stx_size};
  }
  if (errno != ENOSYS) return IoError::last_os_error();
  struct stat st {};
  int rc = (flags & AT_EMPTY_PATH) ? ::fstat(dirfd, &st) : ::stat(path, &st);
  if (rc != 0) return IoError::last_os_error();
  return FileMetadata{static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

bool FileMetadata::is_regular() const { return (mode & S_IFMT) == S_IFREG; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<> FileHandle::close() {
  if (fd_ < 0) return ok();
  const int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return IoError::last_os_error();
  return ok();
}

FileMap::FileMap(FileMap&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
  if (this != &other) {
    reset();
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void FileMap::reset() {
  if (addr_ != nullptr) ::munmap(addr_, mapped_);
  addr_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

void FileMap::release(std::size_t offset, std::size_t length) {
  if (addr_ == nullptr || offset >= size_) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = (offset + std::min(length, size_ - offset)) / page * page;
  const std::size_t start = (offset + page - 1) / page * page;
  if (end > start) ::madvise(static_cast<std::uint8_t*>(addr_) + start, end - start, MADV_DONTNEED);
}

IoResult<std::string> to_c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return std::string(path);
}

IoResult<FileMetadata> query_metadata(std::string_view path) {
  BD_ASSIGN(std::string c_path, to_c_path(path));
  return stat_at(AT_FDCWD, c_path.c_str(), 0);
}

bool is_regular_file(std::string_view path) {
  auto metadata = query_metadata(path);
  return metadata && metadata->is_regular();
}

IoResult<FileHandle> open_read(std::string_view path) {
  BD_ASSIGN(std::string c_path, to_c_path(path));
  const int fd = retry_on_eintr([&] { return ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return IoError::last_os_error();
  return FileHandle(fd);
}

IoResult<FileMap> map_file(const FileHandle& file) {
  BD_ASSIGN(FileMetadata metadata, stat_at(file.get(), "", AT_EMPTY_PATH));
  if (metadata.size > SIZE_MAX) return IoError::from_errno(EFBIG);
  std::size_t size = static_cast<std::size_t>(metadata.size);
  std::size_t mapped = size == 0 ? 1 : size;
  void* addr = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, file.get(), 0);
  if (addr == MAP_FAILED) return IoError::last_os_error();
  FileMap map;
  map.addr_ = addr;
  map.size_ = size;
  map.mapped_ = mapped;
  return map;
}

IoResult<ByteBuffer> read_all(const FileHandle& file) {
  BD_ASSIGN(FileMetadata metadata, stat_at(file.get(), "", AT_EMPTY_PATH));
  off_t offset = ::lseek(file.get(), 0, SEEK_CUR);
  std::uint64_t remaining = 0;
  if (offset >= 0 && metadata.size > static_cast<std::uint64_t>(offset)) {
    remaining = metadata.size - static_cast<std::uint64_t>(offset);
  }
  if (remaining > SIZE_MAX) return IoError(IoErrorKind::OutOfMemory);
  ByteBuffer buffer;
  BD_TRY(buffer.reserve(static_cast<std::size_t>(remaining)));
  for (;;) {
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
    BD_ASSIGN(std::size_t got, read_some(file.get(), buffer.free_span()));
    if (got == 0) return buffer;
    buffer.commit(got);
  }
}

IoResult<FileContents> FileContents::load(const FileHandle& file) {
  FileContents contents;
  if (auto map = map_file(file)) {
    contents.content_ = std::move(map).value();
  } else {
    BD_ASSIGN(ByteBuffer bytes, read_all(file));
    contents.content_ = std::move(bytes);
  }
  return contents;
}

ByteSpan FileContents::bytes() const {
  if (const auto* map = std::get_if<FileMap>(&content_)) return map->bytes();
  return std::get<ByteBuffer>(content_).bytes();
}

}  // namespace bindelta
