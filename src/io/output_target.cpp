#include "io/output_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "io/file_system.h"
#include "io/output_names.h"
#include "io/staging_dir.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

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

}  // namespace bindelta
