// The system calls of the file layer, in one table.
//
// Every open, read, write, metadata query, rename, link, removal, mode
// change and close of src/io is made through `file_system()`, which is the plain POSIX
// calls unless something installed another table. Tests install one that
// fails a chosen call, so that the failure paths of the file and output
// layers run without privileges and without special file systems. The table
// is read once per call, through a pointer: the cost of an indirect call
// beside a system call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace bindelta {

struct FileSystem {
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* dst, std::size_t size);
  ssize_t (*pread)(int fd, void* dst, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* out);
  int (*fstat)(int fd, struct stat* out);
  int (*fstatat)(int dir, const char* path, struct stat* out, int flags);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
};

// The POSIX calls themselves.
const FileSystem& posix_file_system();

// The table in use.
const FileSystem& file_system();

// Makes `table` the one in use (nullptr: the POSIX one) and returns the one
// it replaces. Meant for tests, before the work whose calls it should see:
// a call under way keeps the table it started with.
const FileSystem* install_file_system(const FileSystem* table);

}  // namespace bindelta
