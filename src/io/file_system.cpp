/*
 * Keeps one atomic pointer to the table of system calls in use. It starts at the plain POSIX table
 * and changes only through install_file_system, so code that goes through file_system() follows a
 * change from its next call on.
 */
#include "io/file_system.h"

#include <unistd.h>

#include <atomic>

namespace bindelta {

namespace {

int posix_openat(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }
ssize_t posix_read(int fd, void* dst, std::size_t size) { return ::read(fd, dst, size); }
ssize_t posix_pread(int fd, void* dst, std::size_t size, off_t offset) { return ::pread(fd, dst, size, offset); }
ssize_t posix_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int posix_statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  return ::statx(dir, path, flags, mask, out);
}
int posix_fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int posix_fstatat(int dir, const char* path, struct stat* out, int flags) { return ::fstatat(dir, path, out, flags); }
int posix_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int posix_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int posix_unlinkat(int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); }
int posix_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int posix_close(int fd) { return ::close(fd); }

// Filled by position, so the order here must follow the members of FileSystem.
constexpr FileSystem kPosix{posix_openat, posix_read,     posix_pread,  posix_write,
                            posix_statx,  posix_fstat,    posix_fstatat, posix_renameat,
                            posix_linkat, posix_unlinkat, posix_fchmod,  posix_close};

std::atomic<const FileSystem*> in_use{&kPosix};

}  // namespace

const FileSystem& posix_file_system() { return kPosix; }

// Pairs with the exchange below: a thread that sees a new table also sees what was written into it
// before it was installed.
const FileSystem& file_system() { return *in_use.load(std::memory_order_acquire); }

// Only the pointer is kept, so the table must outlive its use. The result is never null and can be
// passed back to restore the former table.
const FileSystem* install_file_system(const FileSystem* table) {
  return in_use.exchange(table != nullptr ? table : &kPosix, std::memory_order_acq_rel);
}

}  // namespace bindelta
