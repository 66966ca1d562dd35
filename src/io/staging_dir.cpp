/*
 * Creates, names, copies and removes output files through directory descriptors, so a directory
 * renamed midway does not divert the work. A file from open_in_dir may have no name, and then
 * needs link_unnamed before a rename can take it. Where no rename is possible, copy_file_to
 * carries the bytes over between two open descriptors. Failures are returned as errors, except
 * that remove_at drops them and on_one_mount answers false.
 */
#include "io/staging_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/memory.h"
#include "io/file_system.h"
#include "io/output_names.h"
#include "io/output_writer.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

constexpr int kCreateAttempts = 16;
constexpr std::size_t kCopyBufferSize = 256 * 1024;

}  // namespace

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

IoResult<NewFile> open_in_dir(int dir, std::string_view name) {
  const int fd = retry_on_eintr([&] { return file_system().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (fd >= 0) return NewFile{FileHandle(fd), {}};
  // Without O_TMPFILE support: EOPNOTSUPP from the file system, EISDIR or
  // EINVAL from a kernel that does not know the flag.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return IoError::last_os_error("open");
  // A taken name (EEXIST) gets a new one up to the sixteenth attempt, whose error is returned;
  // other errors end the loop at once.
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string file_name, temp_name(name));
    auto file = open_exclusive(dir, file_name);
    if (file) return NewFile{std::move(file).value(), std::move(file_name)};
    if (file.error().os_code() != EEXIST || attempt == kCreateAttempts) return std::move(file).error();
  }
}

IoResult<std::string> link_unnamed(int fd, int dir, std::string_view name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 1;; ++attempt) {
    BD_ASSIGN(std::string file_name, temp_name(name));
    // The /proc entry is a symbolic link, so it must be followed to reach the open file itself.
    if (file_system().linkat(AT_FDCWD, proc.c_str(), dir, file_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return file_name;
    // ENOENT can mean that /proc is not mounted, so the descriptor is linked directly. If that
    // fails, errno is from this second call, and EEXIST still leads to another name.
    if (errno == ENOENT && file_system().linkat(fd, "", dir, file_name.c_str(), AT_EMPTY_PATH) == 0) return file_name;
    if (errno != EEXIST || attempt == kCreateAttempts) return IoError::last_os_error("link");
  }
}

IoResult<> copy_file_to(int from, int to, Control* control) {
  const auto chunk = try_make_array<std::uint8_t>(kCopyBufferSize);
  if (!chunk) return IoError(IoErrorKind::OutOfMemory);
  std::uint64_t copied = 0;
  for (;;) {
    if (poll(control)) return aborted();
    // Reading by offset ignores the position of `from`, which stands at its end after writing. A
    // 600 KiB file can arrive as 256, 256 and 88 KiB at offsets 0, 256 and 512 KiB; a read of 0
    // then ends the copy.
    const ssize_t got = retry_on_eintr(
        [&] { return file_system().pread(from, chunk.get(), kCopyBufferSize, static_cast<off_t>(copied)); });
    if (got < 0) return IoError::last_os_error("read");
    if (got == 0) return ok();
    const std::size_t size = static_cast<std::size_t>(got);
    std::size_t done = 0;
    BD_TRY(write_whole(to, ByteSpan(chunk.get(), size), "failed to write whole buffer", done));
    copied += size;
    if (control != nullptr) control->raise(copied);
  }
}

void remove_at(int dir, const std::string& name) {
  // c_str() would end at an embedded NUL, and a different, shorter name would be removed.
  if (name.empty() || name.find('\0') != std::string::npos) return;
  file_system().unlinkat(dir, name.c_str(), 0);
}

bool on_one_mount(int a, int b) {
  struct stat a_st {}, b_st {};
  if (file_system().fstat(a, &a_st) != 0 || file_system().fstat(b, &b_st) != 0 || a_st.st_dev != b_st.st_dev) {
    return false;
  }
  // One file system can be mounted in two places (a bind mount), and a
  // rename cannot cross from one to the other: where the system tells the
  // mounts apart, they must be one too.
  struct statx a_x {}, b_x {};
  if (file_system().statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &a_x) == 0 &&
      file_system().statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &b_x) == 0 &&
      (a_x.stx_mask & b_x.stx_mask & STATX_MNT_ID) != 0) {
    return a_x.stx_mnt_id == b_x.stx_mnt_id;
  }
  // Without mount ids the matching device decides. A rename across mounts would then still fail
  // with EXDEV.
  return true;
}

}  // namespace bindelta
