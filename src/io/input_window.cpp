/*
 * Backs a file with an anonymous mapping of its full length and fills it piece by piece with
 * positioned reads. One flag per piece records what is in: need() reads what is missing and sets
 * the flag, release_below() clears it and drops the pages. Both change flags under one mutex,
 * while need() first tests them without it. The first read error is kept for status().
 */
#include "io/input_window.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

namespace bindelta {

IoResult<std::unique_ptr<InputWindow>> InputWindow::open(const FileHandle& file, std::string path,
                                                          std::uint64_t size, std::size_t piece) {
  // Keeps the casts to size_t lossless and leaves room for the rounding up in the piece count.
  if (size > SIZE_MAX / 2) return IoError::from_errno(EFBIG, "mmap").about(path);
  std::uint8_t* base = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null base and has no pieces.
  if (size > 0) {
    // Reserved, not committed: a page takes memory once a piece is read
    // into it, and gives it back when the piece is let go.
    void* addr = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (addr == MAP_FAILED) return IoError(IoErrorKind::OutOfMemory).about(path);
    base = static_cast<std::uint8_t*>(addr);
  }
  return std::unique_ptr<InputWindow>(new InputWindow(file, std::move(path), base, static_cast<std::size_t>(size), piece));
}

InputWindow::InputWindow(const FileHandle& file, std::string path, std::uint8_t* base, std::size_t size,
                         std::size_t piece)
    : file_(file),
      path_(std::move(path)),
      base_(base),
      size_(size),
      piece_(piece),
      pieces_((size + piece - 1) / piece),
      present_(new std::atomic<std::uint8_t>[pieces_ > 0 ? pieces_ : 1]) {
  for (std::size_t i = 0; i < pieces_; ++i) present_[i].store(0, std::memory_order_relaxed);
}

InputWindow::~InputWindow() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

void InputWindow::need(std::size_t from, std::size_t to) {
  to = std::min(to, size_);
  if (from >= to) return;
  const std::size_t first = from / piece_;
  // `to` is exclusive: with pieces of 262144 bytes, [262144, 524289) covers pieces 1 and 2.
  const std::size_t last = (to - 1) / piece_;
  std::size_t i = first;
  while (i <= last && present_[i].load(std::memory_order_acquire) != 0) ++i;
  if (i > last) return;
  std::lock_guard lock(mutex_);
  for (; i <= last; ++i) {
    // Another thread may have read this piece in while this one waited for the lock.
    if (present_[i].load(std::memory_order_relaxed) != 0) continue;
    const std::size_t start = i * piece_;
    const std::size_t length = std::min(piece_, size_ - start);
    // After one failure nothing more is read, so error_ stays the first.
    if (!failed_.load(std::memory_order_relaxed)) {
      auto read = read_exact_at(file_, path_, start, MutableByteSpan(base_ + start, length));
      if (!read) {
        error_ = std::move(read).error();
        failed_.store(true, std::memory_order_relaxed);
      }
    }
    // Present even after a failure, as zeros or a part of the file: the
    // reader goes on and its owner reports the error.
    present_[i].store(1, std::memory_order_release);
  }
}

void InputWindow::release_below(std::size_t pos) {
  // Rounds down, so the piece holding `pos` stays, as does a shorter last piece.
  const std::size_t end = std::min(pos, size_) / piece_;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < end; ++i) {
    if (present_[i].load(std::memory_order_relaxed) == 0) continue;
    present_[i].store(0, std::memory_order_relaxed);
    ::madvise(base_ + i * piece_, piece_, MADV_DONTNEED);
  }
}

IoResult<> InputWindow::status() const {
  std::lock_guard lock(mutex_);
  if (error_) return IoError(*error_);
  return ok();
}

}  // namespace bindelta
