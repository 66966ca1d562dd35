// The pieces an application hands its new data through, and the hash of
// its old data taken beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/byte_buffer.h"
#include "common/bytes.h"
#include "common/control.h"
#include "common/error.h"
#include "common/positioned_source.h"
#include "common/sha256.h"

namespace bindelta {

// Passes the bytes on to `next` (when given) and hashes and counts them.
class HashingSink final : public ByteSink {
 public:
  explicit HashingSink(ByteSink* next) : next_(next) {}
  IoResult<> write_all(ByteSpan data) override {
    if (next_ != nullptr) BD_TRY(next_->write_all(data));
    hash_.update(data);
    size_ += data.size();
    return ok();
  }
  std::uint64_t size() const { return size_; }
  Sha256Digest finish() { return hash_.finish(); }

 private:
  ByteSink* next_;
  Sha256 hash_;
  std::uint64_t size_ = 0;
};

// Compares the bytes with `expected`, read as they come.
class CompareSink final : public ByteSink {
 public:
  explicit CompareSink(PositionedSource& expected) : expected_(expected) {}
  IoResult<> write_all(ByteSpan data) override;
  // Whether everything written matched and the expected data is used up.
  bool matches() const { return equal_ && position_ == expected_.size(); }
  std::uint64_t expected_size() const { return expected_.size(); }

 private:
  PositionedSource& expected_;
  std::uint64_t position_ = 0;
  bool equal_ = true;
};

// Appends the bytes to a buffer, grown as they come.
class AppendSink final : public ByteSink {
 public:
  explicit AppendSink(ByteBuffer& buffer) : buffer_(buffer) {}
  IoResult<> write_all(ByteSpan data) override;

 private:
  ByteBuffer& buffer_;
};

// Errors of `next`'s writes said to be about `path`.
class NamedSink final : public ByteSink {
 public:
  NamedSink(ByteSink& next, std::string path) : next_(next), path_(std::move(path)) {}
  IoResult<> write_all(ByteSpan data) override { return about(next_.write_all(data), path_); }

 private:
  ByteSink& next_;
  std::string path_;
};

// The SHA-256 of all of `data`, taken on a thread of its own with a reader
// of its own while the caller goes on (on the caller's thread at get() when
// no thread or reader can be had). The thread gives up once `control` is
// stopped or the hash is dropped.
class BackgroundHash {
 public:
  BackgroundHash(const PositionedSource& data, const Control* control);
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;
  ~BackgroundHash();
  IoResult<Sha256Digest> get();

 private:
  void run(PositionedSource& reader);

  const PositionedSource& data_;
  const Control* control_;
  std::unique_ptr<PositionedSource> reader_;
  std::atomic<bool> cancel_{false};
  IoResult<Sha256Digest> result_ = Sha256Digest{};
  bool done_ = false;
  std::thread thread_;
};

}  // namespace bindelta
