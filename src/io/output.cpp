#include "io/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/memory.h"
#include "io/file_system.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

constexpr std::string_view kTempPrefix = "bsdiff_";
// "." and 12 characters of 6 random bits each: 72 bits nobody can predict.
constexpr std::size_t kSuffixChars = 12;
constexpr std::size_t kSuffixLength = 1 + kSuffixChars;
constexpr int kCreateAttempts = 16;
constexpr std::size_t kCopyBufferSize = 256 * 1024;

std::ptrdiff_t system_write(int fd, const void* data, std::size_t size) {
  return file_system().write(fd, data, size);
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

std::string choose_temp_dir(std::string_view shm_dir, const PathBase& base) {
  if (query_metadata(shm_dir, base)) return std::string(shm_dir);
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  return "/tmp";
}

// The directory `dir` ("" for the current one) opened to work in (O_PATH).
IoResult<FileHandle> open_dir(int at, const std::string& dir) {
  BD_ASSIGN(std::string c_dir, to_c_path(dir.empty() ? "." : dir));
  const int fd = retry_on_eintr([&] { return file_system().openat(at, c_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return IoError::last_os_error("open");
  return FileHandle(fd);
}

IoResult<FileHandle> open_exclusive(int dir, const std::string& name) {
  BD_ASSIGN(std::string c_name, to_c_path(name));
  // Read and write: a staged file is read back when it is copied elsewhere.
  const int fd = retry_on_eintr(
      [&] { return file_system().openat(dir, c_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) return IoError::last_os_error("open");
  return FileHandle(fd);
}

// A fresh temporary name for `name`: "bsdiff_", the name shortened to fit,
// a random suffix.
IoResult<std::string> temp_name(std::string_view name) { return temp_path_in("", name); }

// A new file in the directory `dir`, owner read and write only: unnamed
// where the file system allows it, under a fresh temporary name for `name`
// otherwise. The name is empty for an unnamed file.
struct NewFile {
  FileHandle file;
  std::string name;
};

IoResult<NewFile> open_in_dir(int dir, std::string_view name) {
  const int fd = retry_on_eintr([&] { return file_system().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) return NewFile{FileHandle(fd), {}};
  // Without O_TMPFILE support: EOPNOTSUPP from the file system, EISDIR or
  // EINVAL from a kernel that does not know the flag.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return IoError::last_os_error("open");
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string file_name, temp_name(name));
    auto file = open_exclusive(dir, file_name);
    if (file) return NewFile{std::move(file).value(), std::move(file_name)};
    if (file.error().os_code() != EEXIST || attempt == kCreateAttempts) return std::move(file).error();
  }
}

// Gives the unnamed file `fd` a fresh temporary name in `dir`; EXDEV when
// `dir` is on another file system (or mount).
IoResult<std::string> link_unnamed(int fd, int dir, std::string_view name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string file_name, temp_name(name));
    if (file_system().linkat(AT_FDCWD, proc.c_str(), dir, file_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return file_name;
    if (errno == ENOENT && file_system().linkat(fd, "", dir, file_name.c_str(), AT_EMPTY_PATH) == 0) return file_name;
    if (errno != EEXIST || attempt == kCreateAttempts) return IoError::last_os_error("link");
  }
}

// The one write loop: hands all of `data` to `fd` through `write` (as
// write(2) does), repeating interrupted calls; the count written goes to
// `written` as it grows, from where it stands. A call that accepts nothing
// fails with `accepted_nothing` (WriteZero); a failed one with its errno,
// which stays in errno for the caller.
template <class Write>
IoResult<> write_whole(Write& write, int fd, ByteSpan data, const char* accepted_nothing, std::size_t& written) {
  while (written < data.size()) {
    const std::ptrdiff_t n = retry_on_eintr([&] { return write(fd, data.data() + written, data.size() - written); });
    if (n < 0) return IoError::last_os_error("write");
    if (n == 0) return IoError(IoErrorKind::WriteZero, accepted_nothing);
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

// Copies the whole file `from` (read from its start) to the end of `to`.
// `control`, when given, is polled between the pieces and hears how many
// bytes have been copied.
IoResult<> copy_file_to(int from, int to, Control* control = nullptr) {
  const auto chunk = try_make_array<std::uint8_t>(kCopyBufferSize);
  if (!chunk) return IoError(IoErrorKind::OutOfMemory);
  std::uint64_t copied = 0;
  for (;;) {
    if (poll(control)) return aborted();
    const ssize_t got = retry_on_eintr(
        [&] { return file_system().pread(from, chunk.get(), kCopyBufferSize, static_cast<off_t>(copied)); });
    if (got < 0) return IoError::last_os_error("read");
    if (got == 0) return ok();
    const std::size_t size = static_cast<std::size_t>(got);
    std::size_t done = 0;
    BD_TRY(write_whole(system_write, to, ByteSpan(chunk.get(), size), "failed to write whole buffer", done));
    copied += size;
    if (control != nullptr) control->raise(copied);
  }
}

// The process umask, read without changing it.
mode_t current_umask() {
  const int fd = retry_on_eintr([] { return file_system().openat(AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC, 0); });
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

mode_t output_mode(int mode) {
  if (mode == StagedOutput::kUsualMode) return 0666 & ~current_umask();
  return static_cast<mode_t>(mode) & 07777;
}

void remove_at(int dir, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return;
  file_system().unlinkat(dir, name.c_str(), 0);
}

bool on_procfs(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether `entry` in `dir` is, or leads through symbolic links to, a name in
// /proc (a process's descriptor, as "/dev/stdout" and "/dev/fd/1" are):
// renaming onto it would destroy the system's link, or fail.
bool is_descriptor_link(int dir, std::string entry) {
  if (on_procfs(dir)) return true;
  FileHandle held;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (file_system().fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, entry.c_str(), text, sizeof text - 1);
    if (n <= 0) return false;
    std::string link(text, static_cast<std::size_t>(n));
    while (link.size() > 1 && link.back() == '/') link.pop_back();
    const std::size_t slash = link.rfind('/');
    const std::string link_dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : link.substr(0, slash));
    const int fd = retry_on_eintr([&] { return file_system().openat(dir, link_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd < 0) return false;
    held = FileHandle(fd);
    if (on_procfs(fd)) return true;
    dir = fd;
    entry = slash == std::string::npos ? link : link.substr(slash + 1);
  }
  return false;
}

}  // namespace

OutputWriter::OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer,
                           WriteFunction write)
    : file_(std::move(file)), buffer_(std::move(buffer)), write_(std::move(write)) {}

IoResult<OutputWriter> OutputWriter::over(FileHandle file, WriteFunction write) {
  auto buffer = try_make_array<std::uint8_t>(kOutputBufferSize);
  if (!buffer) return IoError(IoErrorKind::OutOfMemory);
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
  for (;;) {
    IoResult<> done = write_whole(write_, file_.get(), data, accepted_nothing, written);
    const int code = done ? 0 : done.error().os_code();
    if (done || !relocate_ || (code != ENOSPC && code != EDQUOT)) return done;
    // The file system is full: the rest goes on in the relocated file, or
    // the full file system is reported.
    auto moved = std::exchange(relocate_, Relocation())(file_.get());
    if (!moved) return done;
    file_ = std::move(moved).value();
  }
}

IoResult<std::uint64_t> OutputWriter::file_size() const {
  struct stat st {};
  if (file_system().fstat(file_.get(), &st) != 0) return IoError::last_os_error("fstat");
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
  return temp_output_path(target, "/dev/shm");
}

IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir) {
  auto split = split_target(target);
  if (!split) return invalid_path();
  return temp_path_in(choose_temp_dir(shm_dir, PathBase()), split->name);
}

IoResult<OutputTarget> OutputTarget::resolve(std::string_view target, const PathBase& base) {
  auto split = split_target(target);
  if (!split) return invalid_path();
  // "dir/." names the directory itself, which no file can replace.
  std::string_view last = target;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (last.substr(last.rfind('/') + 1) == ".") return invalid_path();
  BD_ASSIGN(std::string c_target, to_c_path(target));
  OutputTarget resolved;
  // A directory that cannot be had reads as the failed look-up it is.
  auto dir = open_dir(base.at(), std::string(split->dir));
  if (!dir && dir.error().os_code() != 0) return IoError::from_errno(dir.error().os_code(), "stat").about(target);
  BD_ASSIGN(resolved.dir_, about(std::move(dir), target));
  resolved.path_ = std::move(c_target);
  resolved.entry_ = resolved.path_.substr(split->dir.size());
  resolved.name_ = std::string(split->name);
  return resolved;
}

IoResult<> OutputTarget::check() const {
  struct stat st {};
  if (file_system().fstatat(dir_.get(), entry_.c_str(), &st, 0) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return IoError(IoErrorKind::Other, "Path is not a file: " + path_).as(Fault::NotAFile).about(path_);
  }
  if (is_descriptor_link(dir_.get(), entry_)) {
    return IoError(IoErrorKind::Other, "Path is not a file: " + path_).as(Fault::NotAFile).about(path_);
  }
  // What the rename of a file would say, said before the work.
  if (entry_.back() == '/') return IoError::from_errno(ENOTDIR, "rename").about(path_);
  if (file_system().fstatat(dir_.get(), entry_.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    return IoError::from_errno(EISDIR, "rename").about(path_);
  }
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
  remove_at(spot_->dir.get(), spot_->name_in_dir);
}

namespace {

// `dir_text` joined with `name`, as path() shows it.
std::string joined(const std::string& dir_text, const std::string& name) {
  if (name.empty()) return {};
  std::string path = dir_text;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + name;
}

}  // namespace

IoResult<StagedOutput> StagedOutput::create(const OutputTarget& target, std::string_view shm_dir,
                                            const PathBase& base) {
  BD_ASSIGN(FileHandle target_dir, duplicate(target.dir_));
  auto spot = std::make_unique<Spot>();
  spot->name = target.name();
  std::string temp_dir = choose_temp_dir(shm_dir, base);
  auto dir = open_dir(base.at(), temp_dir);
  std::optional<NewFile> file;
  if (dir) {
    auto made = open_in_dir(dir->get(), spot->name);
    if (made) {
      file = std::move(made).value();
      spot->dir = std::move(dir).value();
      spot->dir_text = std::move(temp_dir);
    }
  }
  if (!file) {
    // The temporary directory cannot take it: the target's own directory can.
    BD_ASSIGN(NewFile made, open_in_dir(target_dir.get(), spot->name));
    file = std::move(made);
    BD_ASSIGN(spot->dir, duplicate(target_dir));
    spot->dir_text = target.path().substr(0, target.path().size() - target.entry().size());
    spot->in_target_dir = true;
  }
  spot->name_in_dir = std::move(file->name);
  spot->path = joined(spot->dir_text, spot->name_in_dir);
  spot->target_dir = std::move(target_dir);
  auto writer = OutputWriter::over(std::move(file->file));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  StagedOutput staged(std::move(spot), std::move(writer).value());
  if (!staged.spot_->in_target_dir) staged.watch_for_full();
  return staged;
}

IoResult<StagedOutput> StagedOutput::create_at(std::string path, WriteFunction write) {
  const std::size_t slash = path.rfind('/');
  auto spot = std::make_unique<Spot>();
  spot->dir_text = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  spot->name_in_dir = slash == std::string::npos ? path : path.substr(slash + 1);
  BD_ASSIGN(spot->dir, open_dir(AT_FDCWD, spot->dir_text));
  BD_ASSIGN(FileHandle file, open_exclusive(spot->dir.get(), spot->name_in_dir));
  auto writer = OutputWriter::over(std::move(file), std::move(write));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  spot->path = std::move(path);
  return StagedOutput(std::move(spot), std::move(writer).value());
}

void StagedOutput::watch_for_full() {
  Spot* spot = spot_.get();
  writer_.on_full([spot](int current) -> IoResult<FileHandle> {
    // What was written so far moves into a new file in the target's
    // directory, and the writing goes on there.
    BD_ASSIGN(NewFile file, open_in_dir(spot->target_dir.get(), spot->name));
    auto copied = copy_file_to(current, file.file.get());
    if (!copied) {
      remove_at(spot->target_dir.get(), file.name);
      return std::move(copied).error();
    }
    remove_at(spot->dir.get(), spot->name_in_dir);
    BD_ASSIGN(FileHandle dir, duplicate(spot->target_dir));
    spot->dir = std::move(dir);
    spot->dir_text.clear();
    spot->name_in_dir = std::move(file.name);
    spot->path = spot->name_in_dir;
    spot->in_target_dir = true;
    return std::move(file.file);
  });
}

IoResult<> StagedOutput::move_into_place(const OutputTarget& target, Control* control, int mode) {
  return place(target, true, control, mode);
}

IoResult<> StagedOutput::move_into_place(std::string_view target, Control* control, int mode) {
  BD_ASSIGN(OutputTarget resolved, OutputTarget::resolve(target));
  return place(resolved, true, control, mode);
}

IoResult<> StagedOutput::place(const OutputTarget& target, bool may_copy, Control* control, int mode) {
  BD_TRY(writer_.flush());
  BD_TRY(target.check());
  const mode_t final_mode = output_mode(mode);

  // A file on another file system than the target's directory is copied
  // there. An unnamed one gets a name in the target's directory, which is
  // part of the move and fails as the move would (a failure of the link
  // reads as the rename's); EXDEV there means two mounts of one file
  // system, and a copy after all.
  bool across = false;
  if (may_copy && !spot_->in_target_dir) {
    struct stat file_st {}, dir_st {};
    across = file_system().fstat(writer_.fd(), &file_st) == 0 && file_system().fstat(target.dir_fd(), &dir_st) == 0 &&
             file_st.st_dev != dir_st.st_dev;
  }
  if (!across && spot_->name_in_dir.empty()) {
    auto linked = link_unnamed(writer_.fd(), target.dir_fd(), spot_->name);
    if (linked) {
      BD_ASSIGN(FileHandle dir, duplicate(target.dir_));
      spot_->dir = std::move(dir);
      spot_->dir_text = target.path().substr(0, target.path().size() - target.entry().size());
      spot_->name_in_dir = std::move(linked).value();
      spot_->path = joined(spot_->dir_text, spot_->name_in_dir);
      spot_->in_target_dir = true;
    } else if (linked.error().os_code() == EXDEV && may_copy) {
      across = true;
    } else if (linked.error().os_code() != 0) {
      return IoError::from_errno(linked.error().os_code(), "rename");
    } else {
      return std::move(linked).error();
    }
  }

  if (!across) {
    // The descriptor stays open past the rename, for the final mode. Until
    // then the file keeps its owner's bits only, so that nobody else can
    // open it while it is reachable by a name.
    BD_ASSIGN(FileHandle kept, duplicate(writer_.file_handle()));
    if (file_system().fchmod(kept.get(), final_mode & 0700) != 0) return IoError::last_os_error("fchmod");
    BD_TRY(writer_.close());
    BD_TRY(target.check());
    if (file_system().renameat(spot_->dir.get(), spot_->name_in_dir.c_str(), target.dir_fd(), target.entry().c_str()) == 0) {
      placed_ = true;
      if (file_system().fchmod(kept.get(), final_mode) != 0) return IoError::last_os_error("fchmod");
      return ok();
    }
    if (errno != EXDEV || !may_copy) return IoError::last_os_error("rename");
    // Two file systems after all: the kept descriptor reads it for the copy.
    return place_copy(target, kept.get(), control, mode);
  }
  return place_copy(target, writer_.fd(), control, mode);
}

IoResult<> StagedOutput::place_copy(const OutputTarget& target, int from, Control* control, int mode) {
  // A copy in the target's own directory, moved onto the target; this file
  // is removed once the copy is in place.
  auto spot = std::make_unique<Spot>();
  BD_ASSIGN(NewFile file, open_in_dir(target.dir_fd(), target.name()));
  BD_ASSIGN(spot->dir, duplicate(target.dir_));
  spot->name_in_dir = std::move(file.name);
  spot->name = target.name();
  spot->in_target_dir = true;
  auto writer = OutputWriter::over(std::move(file.file));
  if (!writer) {
    remove_at(spot->dir.get(), spot->name_in_dir);
    return std::move(writer).error();
  }
  StagedOutput copy(std::move(spot), std::move(writer).value());
  BD_TRY(copy_file_to(from, copy.writer().fd(), control));
  BD_TRY(copy.place(target, false, nullptr, mode));
  { OutputWriter released = std::move(writer_); }
  remove_at(spot_->dir.get(), spot_->name_in_dir);
  placed_ = true;
  return ok();
}

}  // namespace bindelta
