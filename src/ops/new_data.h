// The pieces an application hands its new data through, and the hash of
// its old data taken beside it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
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

// Passes the bytes on to `next` (when given) and hashes (unless `hash` is
// false) and counts them. The writes are gathered into a ring of kSlots
// buffers of kPiece bytes; as each fills, a thread of its own writes it
// into `next` and another hashes it, so that writing, hashing and the
// caller's making of the next pieces overlap (a buffer is free again once
// both are done with it; finish() hands on the last, partly filled). Where
// no thread can be had the work is done on the caller's thread, in its
// write. An error of `next` is told by a later write or by finish().
class HashingSink final : public ByteSink {
 public:
  static constexpr std::size_t kPiece = std::size_t{512} << 10;
  static constexpr std::size_t kSlots = 4;

  explicit HashingSink(ByteSink* next, bool hash = true);
  HashingSink(const HashingSink&) = delete;
  HashingSink& operator=(const HashingSink&) = delete;
  // Ends the threads; what was not handed on yet is dropped.
  ~HashingSink() override;

  IoResult<> write_all(ByteSpan data) override;
  // Waits until every byte has been handed on and hashed: the first error
  // of `next`, or nothing.
  IoResult<> finish();
  std::uint64_t size() const { return size_; }
  // After a successful finish().
  Sha256Digest digest() { return hash_.finish(); }

 private:
  // The two kinds of work a piece gets, each on its thread.
  enum Work : std::size_t { kWrite, kHash, kWorks };

  IoResult<> pass_on(ByteSpan data);
  // Hands the slot being filled to the threads: the first error of `next`
  // once one is known.
  IoResult<> hand_over();
  void run(Work work);
  // Waits until `ready()` holds (checked with the mutex held); returns
  // holding it.
  template <class Ready>
  std::unique_lock<std::mutex> await(Ready ready);
  // Tells the other side that the state changed (after the change, with
  // the mutex released).
  void changed();
  // Whether the thread for `work` has done everything handed to it (with
  // the mutex held).
  bool caught_up() const;
  void stop();

  ByteSink* next_;
  bool hashing_;
  Sha256 hash_;
  std::uint64_t size_ = 0;
  std::mutex mutex_;
  // Counts the changes, for the other side to wait on (an atomic wait, not
  // a condition variable, whose wait the oldest C++ library the module
  // supports does not have).
  std::atomic<std::uint32_t> changes_{0};
  // Piece i lives in slot i % kSlots. Under the mutex: the caller has
  // handed on `filled_` pieces, the thread of work w has done `done_[w]` of
  // them; slot i % kSlots may be filled again once every work asked for
  // (`wanted_`) has done piece i - kSlots.
  std::unique_ptr<std::uint8_t[]> slots_[kSlots];
  std::size_t lengths_[kSlots] = {};
  std::uint64_t filled_ = 0;
  // The bytes in slot filled_ % kSlots so far (the caller's alone).
  std::size_t filling_ = 0;
  std::uint64_t done_[kWorks] = {};
  bool wanted_[kWorks] = {};
  bool closing_ = false;
  std::optional<IoError> error_;
  std::thread threads_[kWorks];
  bool threaded_ = false;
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
