// The diff operation: old file + new file -> patch file, written through a
// temporary file and moved into place only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "diff/diff_bytes.h"
#include "io/input_window.h"
#include "ops/options.h"

namespace bindelta {

// The new file of a diff comes into memory as the search reads it and leaves
// it as the reading moves on, so that it is never whole in memory beside the
// index. Pieces read again are read from the file again.
class WindowFeed final : public ScanProgress {
 public:
  explicit WindowFeed(InputWindow& window) : window_(window) {}
  void need(std::size_t from, std::size_t to) override { window_.need(from, to); }
  void passed(std::size_t pos) override { window_.release_below(pos); }

 private:
  InputWindow& window_;
};

// About how many bytes a diff of an old file of `old_size` bytes and a new
// file of `new_size` holds at its peak: the index, the old data, the index
// build's bit per position, and for the second format the streams gathered
// from the new data. UINT64_MAX when that does not fit.
std::uint64_t diff_memory_need(std::uint64_t old_size, std::uint64_t new_size, int format);

// The memory of the bounded search (diff/block_search.h) with blocks of
// `block` bytes: its table and buffers, the compression stream at `level`,
// and for the second format the old data and the streams, which it holds
// whole. UINT64_MAX when that does not fit.
std::uint64_t bounded_diff_memory_need(std::uint64_t old_size, std::uint64_t new_size, int format, int level,
                                       std::uint64_t block);

// Nothing on success; otherwise the failed step's error: "Old file not
// found: PATH", "New file not found: PATH", or the text of the file layer,
// the container or the diff engine. A failed call leaves nothing in the
// temporary directory and never touches a file at `patch_path`.
//
// A diff whose need with the full index (diff_memory_need) passes
// `options.memory_limit`, or the system's limit when none is given, or
// whose index cannot be reserved, takes the bounded search instead, with
// the smallest block (from kMinSearchBlock) whose need
// (bounded_diff_memory_need) fits; its Control then has the variant
// kDiffBlockSearch. When not even the largest block fits, it fails before
// anything is read with memory_limit_error ("not enough memory to diff OLD:
// ...", naming the lesser of the full index's need and that of the largest
// block).
//
// `options` may change the compression (never the stream inside) and let
// another thread watch and stop the call (a stopped call fails with
// `aborted()`, leaving nothing behind, like any other failure).
IoResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffOptions& options = {});

}  // namespace bindelta
