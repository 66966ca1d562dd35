// A growable byte buffer that does not zero what it allocates.
//
// The patch engine appends straight into the free space at its end
// (`reserve_free`, then `commit`), so bytes are written once, where they end
// up. Growth at least doubles the capacity; a refused allocation is reported
// as OutOfMemory rather than thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"

namespace bindelta {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  ByteSpan bytes() const { return {data_, size_}; }
  std::size_t free_space() const { return capacity_ - size_; }
  MutableByteSpan free_span() { return {data_ + size_, capacity_ - size_}; }

  // Makes the capacity at least `capacity`, exactly that when it grows.
  IoResult<> reserve(std::size_t capacity) {
    if (capacity <= capacity_) return {};
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return IoError(IoErrorKind::OutOfMemory);
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    return {};
  }

  // Ensures at least one free byte, at least doubling the capacity.
  IoResult<> grow(std::size_t minimum = 8192) {
    if (capacity_ > SIZE_MAX / 2) return IoError(IoErrorKind::OutOfMemory);
    std::size_t target = capacity_ * 2;
    if (target < minimum) target = minimum;
    return reserve(target);
  }

  // Counts `count` bytes written into the free space as part of the buffer.
  void commit(std::size_t count) { size_ += count; }
  void clear() { size_ = 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace bindelta
