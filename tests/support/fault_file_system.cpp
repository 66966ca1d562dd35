/*
 * Puts a table of file calls in front of POSIX and makes chosen calls fail. An InjectedFault fills
 * the one shared state with its faults and installs the table, whose functions, apart from
 * fault_close, ask `fails` or `fails_fd` before handing the call to POSIX. fault_openat ties a
 * descriptor to the faults whose path it was opened through and fault_close unties it.
 * Constructing another InjectedFault replaces the faults and counts of the one before.
 */
#include "support/fault_file_system.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "io/file_system.h"

namespace bindelta::testing_support {

namespace {

// The faults in force, each with its count of matching calls and the
// descriptors opened through a path it watches. Operations may read on
// worker threads: one lock for all of it.
struct Slot {
  Fault fault;
  // Matching calls so far, including those let through.
  int seen = 0;
  int failed = 0;
  std::set<int> watched;
};
struct State {
  std::mutex lock;
  std::vector<Slot> slots;
  int failed = 0;
  const FileSystem* previous = nullptr;
};
State state;

const FileSystem& real() { return posix_file_system(); }

bool about(const Slot& slot, const char* path) {
  return slot.fault.path.empty() || (path != nullptr && std::strstr(path, slot.fault.path.c_str()) != nullptr);
}

// Whether this call fails: the first fault of its kind that it is about
// (`matches`) and whose turn it is; sets errno when one does.
template <class Matches>
bool fails(Call call, Matches matches) {
  std::lock_guard<std::mutex> hold(state.lock);
  for (Slot& slot : state.slots) {
    if (call != slot.fault.call || !matches(slot)) continue;
    // A call counts even when it is let through, but one that fails returns at once, so later
    // slots do not count it. With nth 2 and times 3, calls 2, 3 and 4 fail and call 5 passes, as 5
    // >= 2 + 3.
    const int n = ++slot.seen;
    if (n < slot.fault.nth) continue;
    if (slot.fault.times >= 0 && n >= slot.fault.nth + slot.fault.times) continue;
    ++state.failed;
    ++slot.failed;
    errno = slot.fault.error;
    return true;
  }
  return false;
}

bool fails(Call call, const char* path) {
  return fails(call, [&](const Slot& slot) { return about(slot, path); });
}

// A descriptor opened before the faults were set is in no slot's set, so only a fault with an
// empty path matches it.
bool fails_fd(Call call, int fd) {
  return fails(call, [&](const Slot& slot) { return slot.fault.path.empty() || slot.watched.count(fd) != 0; });
}

// The error of the last failed write: 0 for one that accepts nothing.
int write_error() { return errno; }

int fault_openat(int dir, const char* path, int flags, mode_t mode) {
  // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared: a plain directory open
  // must count as Open.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if (fails(creates ? Call::Create : Call::Open, path)) return -1;
  const int fd = real().openat(dir, path, flags, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> hold(state.lock);
    for (Slot& slot : state.slots) {
      if (!slot.fault.path.empty() && about(slot, path)) slot.watched.insert(fd);
    }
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
  // `fails` has just set this thread's errno to the fault's error; 0 there turns the failure into
  // a write of no bytes.
  if (fails_fd(Call::Write, fd)) return write_error() == 0 ? 0 : -1;
  return real().write(fd, data, size);
}

int fault_statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  // With AT_EMPTY_PATH and an empty path the call is about `dir` itself, so it is matched as a
  // descriptor.
  const bool on_fd = (flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0';
  if (on_fd ? fails_fd(Call::Stat, dir) : fails(Call::Stat, path)) return -1;
  return real().statx(dir, path, flags, mask, out);
}

int fault_fstat(int fd, struct stat* out) {
  if (fails_fd(Call::Stat, fd)) return -1;
  return real().fstat(fd, out);
}

int fault_fstatat(int dir, const char* path, struct stat* out, int flags) {
  if (fails(Call::Stat, path)) return -1;
  return real().fstatat(dir, path, out, flags);
}

int fault_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  // One test over both names, so a rename counts once for a fault even when both match.
  if (fails(Call::Rename, [&](const Slot& slot) { return about(slot, from) || about(slot, to); })) return -1;
  return real().renameat(from_dir, from, to_dir, to);
}

int fault_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (fails(Call::Link, [&](const Slot& slot) { return about(slot, from) || about(slot, to); })) return -1;
  return real().linkat(from_dir, from, to_dir, to, flags);
}

int fault_unlinkat(int dir, const char* path, int flags) {
  if (fails(Call::Unlink, path)) return -1;
  return real().unlinkat(dir, path, flags);
}

int fault_fchmod(int fd, mode_t mode) {
  if (fails_fd(Call::Chmod, fd)) return -1;
  return real().fchmod(fd, mode);
}

int fault_close(int fd) {
  {
    // Forget the descriptor before closing it: afterwards another thread's open may get the same
    // number, and a late erase would drop its new watch.
    std::lock_guard<std::mutex> hold(state.lock);
    for (Slot& slot : state.slots) slot.watched.erase(fd);
  }
  return real().close(fd);
}

constexpr FileSystem kFaulty{fault_openat, fault_read,     fault_pread,  fault_write,
                             fault_statx,  fault_fstat,    fault_fstatat, fault_renameat,
                             fault_linkat, fault_unlinkat, fault_fchmod,  fault_close};

}  // namespace

InjectedFault::InjectedFault(Fault fault) : InjectedFault(std::vector<Fault>{std::move(fault)}) {}

InjectedFault::InjectedFault(std::vector<Fault> faults) {
  {
    // The faults go in before the table is installed, so the first call through it already meets
    // them.
    std::lock_guard<std::mutex> hold(state.lock);
    state.slots.clear();
    for (Fault& fault : faults) state.slots.push_back(Slot{std::move(fault), 0, 0, {}});
    state.failed = 0;
  }
  state.previous = install_file_system(&kFaulty);
}

InjectedFault::~InjectedFault() { install_file_system(state.previous); }

int InjectedFault::failed() const {
  std::lock_guard<std::mutex> hold(state.lock);
  return state.failed;
}

int InjectedFault::failed(std::size_t index) const {
  std::lock_guard<std::mutex> hold(state.lock);
  return index < state.slots.size() ? state.slots[index].failed : 0;
}

}  // namespace bindelta::testing_support
