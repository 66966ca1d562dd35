// Data read at positions of one's choosing: the old data a patch copies
// from, a patch whose streams lie at offsets of their own.
//
// A source hands out views of its own bytes, so that memory is read in
// place and a file through a small buffer; a view stays valid until the
// source's next call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "common/bytes.h"
#include "common/error.h"

namespace bindelta {

class PositionedSource {
 public:
  virtual ~PositionedSource() = default;
  virtual std::uint64_t size() const = 0;
  // Bytes from `position` (below size()) on: at least one and at most
  // `length` (> 0), or an error.
  virtual IoResult<ByteSpan> view(std::uint64_t position, std::size_t length) = 0;
  // A second reader of the same bytes with a buffer of its own (of about
  // `window` bytes where it has one; 0: as this one's), for another thread
  // or another place in the data; null when none can be had.
  virtual std::unique_ptr<PositionedSource> another(std::size_t window = 0) const = 0;
  // All the bytes, where they are in memory already; null otherwise.
  virtual const ByteSpan* in_memory() const { return nullptr; }
};

class BytesAt final : public PositionedSource {
 public:
  explicit BytesAt(ByteSpan data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  IoResult<ByteSpan> view(std::uint64_t position, std::size_t length) override {
    const auto at = static_cast<std::size_t>(position);
    return data_.subspan(at, std::min(length, data_.size() - at));
  }
  std::unique_ptr<PositionedSource> another(std::size_t /*window*/ = 0) const override {
    return std::unique_ptr<PositionedSource>(new (std::nothrow) BytesAt(data_));
  }
  const ByteSpan* in_memory() const override { return &data_; }

 private:
  ByteSpan data_;
};

}  // namespace bindelta
