/*
 * Puts a table of wrappers in front of the POSIX file calls, so that a test can make a chosen call
 * fail with a chosen errno. Apart from fault_close, a wrapper first asks fails() or fails_fd() and
 * goes on to the real table only when no fault is due. Calls with a path are matched by its text;
 * calls with a descriptor are matched by a set that fault_openat fills and fault_close empties.
 * All of this is one global state, which a new InjectedFault resets, so two of them must not
 * overlap.
 */
#include "support/fault_file_system.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "io/file_system.h"

namespace bindelta::testing_support {

namespace {

// The one fault in force, and the descriptors opened through a path it
// watches. Operations may read on worker threads: one lock for all of it.
struct State {
  std::mutex lock;
  Fault fault;
  int seen = 0;
  int failed = 0;
  std::set<int> watched;
  const FileSystem* previous = nullptr;
};
State state;

const FileSystem& real() { return posix_file_system(); }

bool about(const char* path) {
  return state.fault.path.empty() || (path != nullptr && std::strstr(path, state.fault.path.c_str()) != nullptr);
}

bool about_fd(int fd) { return state.fault.path.empty() || state.watched.count(fd) != 0; }

// Whether this call, one of the kind and about the watched path, fails; sets
// errno when it does.
bool fails(Call call, bool matches) {
  std::lock_guard<std::mutex> hold(state.lock);
  if (call != state.fault.call || !matches) return false;
  // Only calls of the right kind on the watched path get this far, so nth counts those and no
  // others.
  const int n = ++state.seen;
  if (n < state.fault.nth) return false;
  // With nth 2 and times 1, call 1 passes, call 2 fails and call 3 passes again (3 >= 2 + 1). A
  // negative times keeps failing from the nth call on.
  if (state.fault.times >= 0 && n >= state.fault.nth + state.fault.times) return false;
  ++state.failed;
  errno = state.fault.error;
  return true;
}

bool fails_fd(Call call, int fd) {
  bool matches;
  {
    // The lock is released before fails() takes it again: std::mutex is not recursive.
    std::lock_guard<std::mutex> hold(state.lock);
    matches = about_fd(fd);
  }
  return fails(call, matches);
}

int fault_openat(int dir, const char* path, int flags, mode_t mode) {
  // O_TMPFILE is several bits, O_DIRECTORY among them, so the whole mask is compared; otherwise
  // opening a plain directory would count as creating.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if (fails(creates ? Call::Create : Call::Open, about(path))) return -1;
  const int fd = real().openat(dir, path, flags, mode);
  if (fd >= 0 && !state.fault.path.empty() && about(path)) {
    std::lock_guard<std::mutex> hold(state.lock);
    state.watched.insert(fd);
  }
  return fd;
}

ssize_t fault_read(int fd, void* dst, std::size_t size) {
  if (fails_fd(Call::Read, fd)) return -1;
  return real().read(fd, dst, size);
}

ssize_t fault_pread(int fd, void* dst, std::size_t size, off_t offset) {
  if (fails_fd(Call::Read, fd)) return -1;
  return real().pread(fd, dst, size, offset);
}

ssize_t fault_write(int fd, const void* data, std::size_t size) {
  // An error of 0 stands for a write that takes no bytes and returns 0 instead of failing.
  if (fails_fd(Call::Write, fd)) return state.fault.error == 0 ? 0 : -1;
  return real().write(fd, data, size);
}

int fault_statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  // In this form statx describes the descriptor in dir, and the empty path could not match a
  // watched one.
  const bool on_fd = (flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0';
  if (on_fd ? fails_fd(Call::Stat, dir) : fails(Call::Stat, about(path))) return -1;
  return real().statx(dir, path, flags, mask, out);
}

int fault_fstat(int fd, struct stat* out) {
  if (fails_fd(Call::Stat, fd)) return -1;
  return real().fstat(fd, out);
}

int fault_fstatat(int dir, const char* path, struct stat* out, int flags) {
  if (fails(Call::Stat, about(path))) return -1;
  return real().fstatat(dir, path, out, flags);
}

int fault_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (fails(Call::Rename, about(from) || about(to))) return -1;
  return real().renameat(from_dir, from, to_dir, to);
}

int fault_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (fails(Call::Link, about(from) || about(to))) return -1;
  return real().linkat(from_dir, from, to_dir, to, flags);
}

int fault_unlinkat(int dir, const char* path, int flags) {
  if (fails(Call::Unlink, about(path))) return -1;
  return real().unlinkat(dir, path, flags);
}

int fault_fchmod(int fd, mode_t mode) {
  if (fails_fd(Call::Chmod, fd)) return -1;
  return real().fchmod(fd, mode);
}

int fault_close(int fd) {
  {
    // Forgotten before the real close, because afterwards another thread's open may get the same
    // number and its entry would be erased instead.
    std::lock_guard<std::mutex> hold(state.lock);
    state.watched.erase(fd);
  }
  return real().close(fd);
}

constexpr FileSystem kFaulty{fault_openat, fault_read,     fault_pread,  fault_write,
                             fault_statx,  fault_fstat,    fault_fstatat, fault_renameat,
                             fault_linkat, fault_unlinkat, fault_fchmod,  fault_close};

}  // namespace

InjectedFault::InjectedFault(Fault fault) {
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.fault = std::move(fault);
    state.seen = 0;
    state.failed = 0;
    state.watched.clear();
  }
  state.previous = install_file_system(&kFaulty);
}

InjectedFault::~InjectedFault() { install_file_system(state.previous); }

int InjectedFault::failed() const {
  std::lock_guard<std::mutex> hold(state.lock);
  return state.failed;
}

}  // namespace bindelta::testing_support
