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

#include "io/system_call.h"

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
    const ssize_t n = retry_on_eintr([&] { return ::getrandom(random + got, sizeof random - got, 0); });
    if (n < 0) return IoError::last_os_error("getrandom");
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
  const int fd =
      retry_on_eintr([&] { return ::open(c_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return IoError::last_os_error("open");
  return FileHandle(fd);
}

// A new file in `dir` ("" for the current directory), owner read and write
// only: unnamed where the file system allows it, under a fresh temporary
// name for `name` otherwise. The path is empty for an unnamed file.
struct NewFile {
  FileHandle file;
  std::string path;
};

IoResult<NewFile> open_in_dir(const std::string& dir, std::string_view name) {
  BD_ASSIGN(std::string c_dir, to_c_path(dir.empty() ? "." : dir));
  const int fd = retry_on_eintr([&] { return ::open(c_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
  if (fd >= 0) return NewFile{FileHandle(fd), {}};
  // Without O_TMPFILE support: EOPNOTSUPP from the file system, EISDIR or
  // EINVAL from a kernel that does not know the flag.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return IoError::last_os_error("open");
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string path, temp_path_in(dir, name));
    auto file = open_exclusive(path);
    if (file) return NewFile{std::move(file).value(), std::move(path)};
    if (file.error().os_code() != EEXIST || attempt == kCreateAttempts) return std::move(file).error();
  }
}

// Gives the unnamed file `fd` a fresh temporary name in `dir`.
IoResult<std::string> link_unnamed(int fd, const std::string& dir, std::string_view name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string path, temp_path_in(dir, name));
    BD_ASSIGN(std::string c_path, to_c_path(path));
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, c_path.c_str(), AT_SYMLINK_FOLLOW) == 0) return path;
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, c_path.c_str(), AT_EMPTY_PATH) == 0) return path;
    if (errno != EEXIST || attempt == kCreateAttempts) return IoError::last_os_error("link");
  }
}

// Copies the whole file at `from` to the end of `to`.
// `control`, when given, is polled between the pieces and hears how many
// bytes have been copied.
IoResult<> copy_file_to(const std::string& from, int to, Control* control = nullptr) {
  BD_ASSIGN(FileHandle source, open_read(from));
  std::unique_ptr<std::uint8_t[]> chunk;
  try {
    chunk.reset(new std::uint8_t[kCopyBufferSize]);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  std::uint64_t copied = 0;
  for (;;) {
    if (poll(control)) return aborted();
    BD_ASSIGN(std::size_t got, read_some(source.get(), MutableByteSpan(chunk.get(), kCopyBufferSize)));
    if (got == 0) return ok();
    for (std::size_t done = 0; done < got;) {
      const ssize_t n = retry_on_eintr([&] { return ::write(to, chunk.get() + done, got - done); });
      if (n < 0) return IoError::last_os_error("write");
      if (n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
      done += static_cast<std::size_t>(n);
    }
    copied += got;
    if (control != nullptr) control->raise(copied);
  }
}

// The process umask, read without changing it.
mode_t current_umask() {
  const int fd = retry_on_eintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd >= 0) {
    FileHandle file(fd);
    std::string status;
    char chunk[4096];
    for (;;) {
      auto n = read_some(fd, MutableByteSpan(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      if (!n || *n == 0) break;
      status.append(chunk, *n);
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

void remove_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return;
  ::unlink(path.c_str());
}

// A staged output at the path `next_path()` gives, with a new path when the
// name turns out to be taken.
template <class NextPath>
IoResult<StagedOutput> create_retrying(const NextPath& next_path) {
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string path, next_path());
    auto staged = StagedOutput::create_at(std::move(path));
    if (staged || staged.error().os_code() != EEXIST || attempt == kCreateAttempts) return staged;
  }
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
      write_(std::move(other.write_)),
      relocate_(std::move(other.relocate_)) {}

OutputWriter& OutputWriter::operator=(OutputWriter&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    len_ = std::exchange(other.len_, 0);
    write_ = std::move(other.write_);
    relocate_ = std::move(other.relocate_);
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

IoResult<> OutputWriter::write_fully(ByteSpan data, const char* accepted_nothing, std::size_t& written) {
  while (written < data.size()) {
    const std::ptrdiff_t n =
        retry_on_eintr([&] { return write_(file_.get(), data.data() + written, data.size() - written); });
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT) && relocate_) {
      const IoError full = IoError::last_os_error("write");
      auto moved = std::exchange(relocate_, Relocation())();
      if (!moved) return full;
      file_ = std::move(moved).value();
      continue;
    }
    if (n < 0) return IoError::last_os_error("write");
    if (n == 0) return IoError(IoErrorKind::WriteZero, accepted_nothing);
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

IoResult<std::uint64_t> OutputWriter::file_size() const {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return IoError::last_os_error("fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<> OutputWriter::write_all(ByteSpan data) {
  if (data.size() > kOutputBufferSize - len_) {
    BD_TRY(flush());
    if (data.size() >= kOutputBufferSize) {
      std::size_t written = 0;
      return write_fully(data, "failed to write whole buffer", written);
    }
  }
  if (!data.empty()) std::memcpy(buffer_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return ok();
}

IoResult<> OutputWriter::flush() {
  std::size_t written = 0;
  IoResult<> result = write_fully(ByteSpan(buffer_.get(), len_), "failed to write the buffered data", written);
  if (written > 0) {
    std::memmove(buffer_.get(), buffer_.get() + written, len_ - written);
    len_ -= written;
  }
  return result;
}

IoResult<> OutputWriter::close() {
  IoResult<> flushed = flush();
  len_ = 0;
  buffer_.reset();
  IoResult<> closed = file_.close();
  BD_TRY(flushed);
  return closed;
}

IoResult<std::string> temp_output_path(std::string_view target) {
  return temp_output_path(target, kShmDir);
}

IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir) {
  auto split = split_target(target);
  if (!split) return invalid_path();
  return temp_path_in(choose_temp_dir(shm_dir), split->name);
}

IoResult<> check_output_path(std::string_view target, bool directory_too) {
  if (target.find('\0') != std::string_view::npos) return ok();
  const std::string c_target(target);
  struct stat st {};
  if (::stat(c_target.c_str(), &st) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return IoError(IoErrorKind::Other, "Path is not a file: " + c_target).about(target);
  }
  if (!directory_too) return ok();
  auto split = split_target(target);
  if (!split) return ok();
  const std::string dir = split->dir.empty() ? "." : std::string(split->dir);
  if (::stat(dir.c_str(), &st) != 0) return IoError::last_os_error("stat").about(target);
  if (!S_ISDIR(st.st_mode)) return IoError::from_errno(ENOTDIR, "stat").about(target);
  return ok();
}

StagedOutput::StagedOutput(std::unique_ptr<Spot> spot, OutputWriter writer)
    : spot_(std::move(spot)), writer_(std::move(writer)) {}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : spot_(std::move(other.spot_)),
      writer_(std::move(other.writer_)),
      placed_(std::exchange(other.placed_, true)) {}

StagedOutput::~StagedOutput() {
  if (placed_ || !spot_) return;
  // Closed before it is removed, so that nothing writes to it any more.
  { OutputWriter released = std::move(writer_); }
  if (!spot_->path.empty()) remove_path(spot_->path);
}

IoResult<StagedOutput> StagedOutput::create(std::string_view target) { return create(target, kShmDir); }

IoResult<StagedOutput> StagedOutput::create(std::string_view target, std::string_view shm_dir) {
  auto split = split_target(target);
  if (!split) return invalid_path();
  auto staged = create_retrying([&] { return temp_path_in(choose_temp_dir(shm_dir), split->name); });
  if (staged) {
    staged->spot_->target_dir = std::string(split->dir);
    staged->spot_->name = std::string(split->name);
    staged->watch_for_full();
    return staged;
  }
  // The temporary directory cannot take it: the target's own directory can.
  auto spot = std::make_unique<Spot>(Spot{{}, std::string(split->dir), std::string(split->name), true});
  BD_ASSIGN(NewFile file, open_in_dir(spot->target_dir, spot->name));
  spot->path = std::move(file.path);
  BD_ASSIGN(OutputWriter writer, OutputWriter::over(std::move(file.file)));
  return StagedOutput(std::move(spot), std::move(writer));
}

IoResult<StagedOutput> StagedOutput::create_at(std::string path, WriteFunction write) {
  BD_ASSIGN(FileHandle file, open_exclusive(path));
  auto writer = OutputWriter::over(std::move(file), std::move(write));
  if (!writer) {
    remove_path(path);
    return std::move(writer).error();
  }
  auto spot = std::make_unique<Spot>();
  spot->path = std::move(path);
  return StagedOutput(std::move(spot), std::move(writer).value());
}

void StagedOutput::watch_for_full() {
  Spot* spot = spot_.get();
  writer_.on_full([spot]() -> IoResult<FileHandle> {
    // What was written so far moves into a new file in the target's
    // directory, and the writing goes on there.
    BD_ASSIGN(NewFile file, open_in_dir(spot->target_dir, spot->name));
    auto copied = copy_file_to(spot->path, file.file.get());
    if (!copied) {
      if (!file.path.empty()) remove_path(file.path);
      return std::move(copied).error();
    }
    remove_path(spot->path);
    spot->path = std::move(file.path);
    spot->in_target_dir = true;
    return std::move(file.file);
  });
}

IoResult<> StagedOutput::move_into_place(std::string_view target, Control* control) {
  return place(target, true, control);
}

IoResult<> StagedOutput::place(std::string_view target, bool may_copy, Control* control) {
  BD_ASSIGN(std::string c_target, to_c_path(target));
  if (!spot_->path.empty()) BD_TRY(to_c_path(spot_->path));
  BD_TRY(writer_.flush());

  // A file in another file system than the target's directory is copied
  // there, and it stays private all the while: only the file that is
  // renamed gets the final mode.
  bool across = false;
  if (may_copy && !spot_->in_target_dir) {
    struct stat file_st {}, dir_st {};
    const std::string dir = spot_->target_dir.empty() ? "." : spot_->target_dir;
    across = ::fstat(writer_.fd(), &file_st) == 0 && ::stat(dir.c_str(), &dir_st) == 0 &&
             file_st.st_dev != dir_st.st_dev;
  }
  if (!across) {
    if (::fchmod(writer_.fd(), output_mode()) != 0) return IoError::last_os_error("fchmod");
    if (spot_->path.empty()) {
      BD_ASSIGN(spot_->path, link_unnamed(writer_.fd(), spot_->target_dir, spot_->name));
    }
    BD_TRY(writer_.close());
    BD_TRY(check_output_path(c_target));
    if (::rename(spot_->path.c_str(), c_target.c_str()) == 0) {
      placed_ = true;
      return ok();
    }
    if (errno != EXDEV || !may_copy) return IoError::last_os_error("rename");
    // One file system after all as far as the device goes, two mounts in
    // fact: private again for the copy.
    ::chmod(spot_->path.c_str(), 0600);
  }

  // Across file systems: a copy in the target's own directory, moved onto
  // the target; this file is removed once the copy is in place.
  auto split = split_target(c_target);
  if (!split) return IoError::from_errno(EXDEV, "rename");
  auto spot = std::make_unique<Spot>(Spot{{}, std::string(split->dir), std::string(split->name), true});
  BD_ASSIGN(NewFile file, open_in_dir(spot->target_dir, spot->name));
  spot->path = std::move(file.path);
  BD_ASSIGN(OutputWriter writer, OutputWriter::over(std::move(file.file)));
  StagedOutput copy(std::move(spot), std::move(writer));
  BD_TRY(copy_file_to(spot_->path, copy.writer().fd(), control));
  BD_TRY(copy.place(c_target, false, nullptr));
  { OutputWriter released = std::move(writer_); }
  remove_path(spot_->path);
  placed_ = true;
  return ok();
}

}  // namespace bindelta
