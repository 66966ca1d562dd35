#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace bindelta {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Blocks smaller than this come from the ordinary heap: a huge page would
// mostly be wasted on them.
constexpr std::size_t kMappedMinimum = 4 * kHugePage;

}  // namespace

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void LargeBlock::reset() {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    ::operator delete(data_, std::align_val_t{64});
  }
  data_ = nullptr;
  mapped_ = 0;
}

LargeBlock LargeBlock::allocate(std::size_t size, Pages pages) {
  if (size < kMappedMinimum) {
    void* data = ::operator new(size, std::align_val_t{64}, std::nothrow);
    return LargeBlock(data, 0);
  }
  if (size > SIZE_MAX - 2 * kHugePage) return {};
  const std::size_t mapped = (size + kPage - 1) / kPage * kPage;
  // Asking for one huge page more than needed lets the block start on a
  // huge-page boundary; the slack before and after it is unmapped again.
  void* raw = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = aligned + mapped;
  const std::uintptr_t raw_end = start + mapped + kHugePage;
  if (raw_end > end) ::munmap(reinterpret_cast<void*>(end), raw_end - end);
  void* data = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the block works the same. The tail
  // that does not fill a huge page keeps small pages, so that touching it
  // costs no more than it uses.
  const std::size_t huge = size / kHugePage * kHugePage;
  if (pages == kHugePages && huge > 0) ::madvise(data, huge, MADV_HUGEPAGE);
  return LargeBlock(data, mapped);
}

IoError memory_limit_error(std::string_view work, std::uint64_t needed, const MemoryLimit& limit) {
  return IoError(IoErrorKind::OutOfMemory, "not enough memory to " + std::string(work) + ": about " +
                                               std::to_string(needed) + " bytes needed, " +
                                               std::to_string(limit.bytes) + " allowed (" +
                                               (limit.source != nullptr ? limit.source : "no limit") + ")");
}

}  // namespace bindelta
