#include "io/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace bindelta {

namespace {

constexpr std::string_view kTempPrefix = "bsdiff_";
constexpr std::string_view kShmDir = "/dev/shm";
// "." and 12 characters of 6 random bits each: 72 bits nobody can predict.
constexpr std::size_t kSuffixChars = 12;
constexpr std::size_t kSuffixLength = 1 + kSuffixChars;
constexpr int kCreateAttempts = 16;
constexpr std::size_t kCopyBufferSize = 256 * 1024;

std::ptrdiff_t system_write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

// Where the file name of a target sits in it.
struct TargetName {
  std::string_view dir;   // everything before the name: "" or ending in "/"
  std::string_view name;
};

// Splits at runs of "/", ignores a trailing "/" and every "." that is not the
// first component; the last component is the name if it is an ordinary one.
std::optional<TargetName> split_target(std::string_view target) {
  std::size_t last_start = std::string_view::npos;
  std::size_t last_length = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < target.size()) {
    if (target[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = target.find('/', i);
    if (end == std::string_view::npos) end = target.size();
    std::string_view component = target.substr(i, end - i);
    if (first || component != ".") {
      last_start = i;
      last_length = component.size();
    }
    first = false;
    i = end;
  }
  if (last_start == std::string_view::npos) return std::nullopt;
  std::string_view name = target.substr(last_start, last_length);
  if (name == "." || name == "..") return std::nullopt;
  return TargetName{target.substr(0, last_start), name};
}

IoError invalid_path() { return IoError(IoErrorKind::InvalidInput, "Invalid file path"); }

IoResult<std::string> random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static_assert(sizeof kAlphabet - 1 == 64);
  std::uint8_t random[kSuffixChars * 6 / 8];
  std::size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string suffix(1, '.');
  std::uint32_t bits = 0;
  int available = 0;
  for (std::uint8_t byte : random) {
    bits = (bits << 8) | byte;
    available += 8;
    while (available >= 6) {
      available -= 6;
      suffix.push_back(kAlphabet[(bits >> available) & 63]);
    }
  }
  return suffix;
}

// The longest prefix of `name` of at most `limit` bytes that does not cut a
// UTF-8 sequence in two (byte-wise when `name` is not UTF-8 there).
std::string_view shorten_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  std::size_t floor = limit >= 3 ? limit - 3 : 0;
  while (cut > floor && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  if ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut = limit;
  return name.substr(0, cut);
}

// `dir` joined with a fresh temporary name for `name`.
IoResult<std::string> temp_path_in(std::string_view dir, std::string_view name) {
  BD_ASSIGN(std::string suffix, random_suffix());
  std::size_t room = NAME_MAX - kTempPrefix.size() - suffix.size();
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kTempPrefix);
  path.append(shorten_name(name, room));
  path.append(suffix);
  return path;
}

std::string choose_temp_dir(std::string_view shm_dir) {
  if (query_metadata(shm_dir)) return std::string(shm_dir);
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  return "/tmp";
}

IoResult<FileHandle> open_exclusive(const std::string& path) {
  BD_ASSIGN(std::string c_path, to_c_path(path));
  for (;;) {
    int fd = ::open(c_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return IoError::last_os_error();
  }
}

// A fresh temporary file for `name` in `dir`, retrying names that are taken.
IoResult<std::pair<std::string, FileHandle>> create_exclusive_in(std::string_view dir,
                                                                 std::string_view name) {
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string path, temp_path_in(dir, name));
    auto file = open_exclusive(path);
    if (file) return std::pair{std::move(path), std::move(file).value()};
    if (file.error().os_code() != EEXIST || attempt == kCreateAttempts) {
      return std::move(file).error();
    }
  }
}

// The process umask, read without changing it.
mode_t current_umask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    FileHandle file(fd);
    std::string status;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      status.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status.c_str() + at + 7;
      char* end = nullptr;
      unsigned long mask = std::strtoul(p, &end, 8);
      if (end != p) return static_cast<mode_t>(mask & 0777);
    }
  }
  // Without /proc the mask can only be read by setting it. Setting the most
  // restrictive mask for that instant errs, for files other threads create
  // meanwhile, on the side of fewer permissions.
  mode_t mask = ::umask(0777);
  ::umask(mask);
  return mask;
}

mode_t output_mode() { return 0666 & ~current_umask(); }

IoResult<> write_fully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

IoResult<> copy_contents(int from, int to) {
  std::unique_ptr<std::uint8_t[]> buffer;
  try {
    buffer.reset(new std::uint8_t[kCopyBufferSize]);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return ok();
    BD_TRY(write_fully(to, buffer.get(), static_cast<std::size_t>(n)));
  }
}

// Removes a temporary file on every way out unless told to keep it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (armed_) discard_output(path_);
  }
  const std::string& path() const { return path_; }
  void keep() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

IoResult<> rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return IoError::last_os_error();
  return ok();
}

// The cross-file-system move: a copy in the target's own directory, renamed
// onto the target. `temp_path` is removed once the copy is in place.
IoResult<> move_by_copy(const std::string& temp_path, const std::string& c_target) {
  auto split = split_target(c_target);
  if (!split) return IoError::from_errno(EXDEV);
  BD_ASSIGN(FileHandle source, open_read(temp_path));
  BD_ASSIGN(auto created, create_exclusive_in(split->dir, split->name));
  TempFileGuard copy(std::move(created.first));
  FileHandle destination = std::move(created.second);
  BD_TRY(copy_contents(source.get(), destination.get()));
  if (::fchmod(destination.get(), output_mode()) != 0) return IoError::last_os_error();
  destination.reset();
  BD_TRY(rename_path(copy.path(), c_target));
  copy.keep();
  discard_output(temp_path);
  return ok();
}

}  // namespace

OutputWriter::OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer,
                           WriteFunction write)
    : file_(std::move(file)), buffer_(std::move(buffer)), write_(std::move(write)) {}

IoResult<OutputWriter> OutputWriter::over(FileHandle file, WriteFunction write) {
  std::unique_ptr<std::uint8_t[]> buffer;
  try {
    buffer.reset(new std::uint8_t[kOutputBufferSize]);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  if (!write) write = system_write;
  return OutputWriter(std::move(file), std::move(buffer), std::move(write));
}

OutputWriter::OutputWriter(OutputWriter&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      len_(std::exchange(other.len_, 0)),
      write_(std::move(other.write_)) {}

OutputWriter& OutputWriter::operator=(OutputWriter&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    len_ = std::exchange(other.len_, 0);
    write_ = std::move(other.write_);
  }
  return *this;
}

OutputWriter::~OutputWriter() { release(); }

void OutputWriter::release() {
  if (len_ > 0 && buffer_) (void)flush();
  len_ = 0;
  file_.reset();
  buffer_.reset();
}

IoResult<std::size_t> OutputWriter::write(ByteSpan data) {
  if (data.size() > kOutputBufferSize - len_) BD_TRY(flush());
  if (data.size() >= kOutputBufferSize) {
    std::ptrdiff_t n = write_(file_.get(), data.data(), data.size());
    if (n < 0) return IoError::last_os_error();
    return static_cast<std::size_t>(n);
  }
  if (!data.empty()) std::memcpy(buffer_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return data.size();
}

IoResult<> OutputWriter::write_all(ByteSpan data) {
  if (data.size() > kOutputBufferSize - len_) {
    BD_TRY(flush());
    if (data.size() >= kOutputBufferSize) {
      while (!data.empty()) {
        std::ptrdiff_t n = write_(file_.get(), data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return IoError::last_os_error();
        }
        if (n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
        data = data.subspan(static_cast<std::size_t>(n));
      }
      return ok();
    }
  }
  if (!data.empty()) std::memcpy(buffer_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return ok();
}

IoResult<> OutputWriter::flush() {
  std::size_t written = 0;
  IoResult<> result;
  while (written < len_) {
    std::ptrdiff_t n = write_(file_.get(), buffer_.get() + written, len_ - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = IoError::last_os_error();
      break;
    }
    if (n == 0) {
      result = IoError(IoErrorKind::WriteZero, "failed to write the buffered data");
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (written > 0) {
    std::memmove(buffer_.get(), buffer_.get() + written, len_ - written);
    len_ -= written;
  }
  return result;
}

IoResult<std::string> temp_output_path(std::string_view target) {
  return temp_output_path(target, kShmDir);
}

IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir) {
  auto split = split_target(target);
  if (!split) return invalid_path();
  return temp_path_in(choose_temp_dir(shm_dir), split->name);
}

IoResult<OutputWriter> create_output(const std::string& temp_path) {
  return create_output(temp_path, {});
}

IoResult<OutputWriter> create_output(const std::string& temp_path, WriteFunction write) {
  BD_ASSIGN(FileHandle file, open_exclusive(temp_path));
  auto writer = OutputWriter::over(std::move(file), std::move(write));
  if (!writer) discard_output(temp_path);
  return writer;
}

IoResult<TempOutput> create_temp_output(std::string_view target) {
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string path, temp_output_path(target));
    auto writer = create_output(path);
    if (writer) return TempOutput{std::move(path), std::move(writer).value()};
    if (writer.error().os_code() != EEXIST || attempt == kCreateAttempts) {
      return std::move(writer).error();
    }
  }
}

IoResult<> move_into_place(const std::string& temp_path, std::string_view target) {
  BD_ASSIGN(std::string c_temp, to_c_path(temp_path));
  BD_ASSIGN(std::string c_target, to_c_path(target));
  if (::chmod(c_temp.c_str(), output_mode()) != 0) return IoError::last_os_error();
  if (::rename(c_temp.c_str(), c_target.c_str()) == 0) return ok();
  if (errno != EXDEV) return IoError::last_os_error();
  return move_by_copy(c_temp, c_target);
}

void discard_output(const std::string& temp_path) {
  if (temp_path.find('\0') != std::string::npos) return;
  ::unlink(temp_path.c_str());
}

}  // namespace bindelta
