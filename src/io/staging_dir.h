// Files in a directory as the output layer makes them: staged files
// (unnamed, or under a fresh temporary name), the link that names an
// unnamed one, the copy of one into another, and their removal. Every call
// works on directory descriptors, never on a directory's name again.
#pragma once

#include <string>
#include <string_view>

#include "common/control.h"
#include "common/error.h"
#include "io/file.h"

namespace bindelta {

// The directory `dir` ("" for the current one), relative to `at`, opened
// to work in (O_PATH).
IoResult<FileHandle> open_dir(int at, const std::string& dir);

// A new file `name` in `dir`, created exclusively (never opening an
// existing file nor following a symbolic link there), for reading and
// writing, owner read and write only.
IoResult<FileHandle> open_exclusive(int dir, const std::string& name);

// A new file in a directory, owner read and write only; `name` is empty
// for an unnamed file.
struct NewFile {
  FileHandle file;
  std::string name;
};

// A new file in `dir`: unnamed where the file system allows it, under a
// fresh temporary name for `name` otherwise (with a new suffix when the
// name turns out to be taken, a bounded number of times).
IoResult<NewFile> open_in_dir(int dir, std::string_view name);

// Gives the unnamed file `fd` a fresh temporary name for `name` in `dir`;
// EXDEV when `dir` is on another file system (or mount).
IoResult<std::string> link_unnamed(int fd, int dir, std::string_view name);

// Copies the whole file `from` (read from its start) to the end of `to`.
// `control`, when given, is polled between the pieces and hears how many
// bytes have been copied.
IoResult<> copy_file_to(int from, int to, Control* control = nullptr);

// Removes `name` from `dir`; an empty name (an unnamed file) is nothing to
// remove. Failures are ignored.
void remove_at(int dir, const std::string& name);

// Whether a rename can move a file between the two open directories: one
// file system, seen through one mount (where the system tells mounts
// apart). False when either cannot be asked.
bool on_one_mount(int a, int b);

}  // namespace bindelta
