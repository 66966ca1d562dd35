// Memory that may not be had: arrays and work that report running out of
// memory as a value, never as an exception, and large work arrays in
// anonymous memory.
//
// The diff engine's suffix array and its construction work space run to
// several bytes per byte of old data and are read at random; a whole input
// file read into memory is written once by read(2) and then read. A block
// starts on a huge-page boundary, so that a system that backs anonymous
// memory with huge pages of its own accord (transparent huge pages set to
// "always") can do so from the first byte.
//
// Only a block asked for with `kHugePages` also asks the system for huge
// pages. Where the system only gives them on request, a fresh huge page can
// stall the first touch for milliseconds (a virtual machine backs each one
// with 512 pages of its host, and the kernel may compact memory to find
// it): the index build, which touches its arrays a little at a time, lost
// more to that than it gained, while reading a file into the block gained
// (a quarter less time to apply a patch to a 64 MiB file). The memory is
// not zeroed beyond what the system does for fresh pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace bindelta {

// Runs `work`, which may throw std::bad_alloc (a container that grows, a
// `new`), and tells whether it ran to its end: false when memory ran out on
// the way. Any other exception passes.
template <class Work>
[[nodiscard]] bool without_bad_alloc(Work&& work) {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

enum ArrayFill { kUninitialised, kZeroed };

// An array of `count` elements, their bytes left as they are or zeroed;
// null when the memory cannot be had (a count too large to allocate at all
// included).
template <class T>
std::unique_ptr<T[]> try_make_array(std::size_t count, ArrayFill fill = kUninitialised) {
  std::unique_ptr<T[]> array;
  const bool made = without_bad_alloc([&] {
    array = fill == kZeroed ? std::make_unique<T[]>(count) : std::make_unique_for_overwrite<T[]>(count);
  });
  if (!made) return nullptr;
  return array;
}

// An owned block of at least `size` bytes, aligned to 64 bytes; released by
// the destructor. Move-only. An empty block owns nothing.
class LargeBlock {
 public:
  LargeBlock() = default;
  LargeBlock(LargeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}
  LargeBlock& operator=(LargeBlock&& other) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock() { reset(); }

  void* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

  enum Pages { kSmallPages, kHugePages };
  // A block of `size` bytes (size > 0), or an empty one when the memory
  // cannot be had.
  static LargeBlock allocate(std::size_t size, Pages pages = kSmallPages);

 private:
  LargeBlock(void* data, std::size_t mapped) : data_(data), mapped_(mapped) {}

  void* data_ = nullptr;
  std::size_t mapped_ = 0;
};

// How much memory an operation may take, and what set that bound: the
// caller's option ("memoryLimit"), or the first of the system's bounds that
// is the least ("memory.max", "memory.limit_in_bytes", "MemAvailable",
// "RLIMIT_AS"). A null `source` means no bound is known.
struct MemoryLimit {
  std::uint64_t bytes = UINT64_MAX;
  const char* source = nullptr;

  bool allows(std::uint64_t needed) const { return source == nullptr || needed <= bytes; }
};

// The sum of `a` and `b`, or UINT64_MAX when it does not fit.
inline std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// OutOfMemory, "not enough memory to WORK: about N bytes needed, M allowed
// (SOURCE)", where WORK says what was to be done ("diff OLD").
IoError memory_limit_error(std::string_view work, std::uint64_t needed, const MemoryLimit& limit);

}  // namespace bindelta
