// The pieces an application hands its new data through, and the digest of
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
#include "common/file_digest.h"
#include "common/sha256.h"

namespace bindelta {

// Passes the bytes on to `next` (when given) and takes their digest (when
// `digest` is given) and counts them. The writes are gathered into a ring
// of kSlots buffers of kPiece bytes (one leaf of the digest's tree); as
// each fills, a thread of its own writes it into `next` and others hash it
// (for the tree, whose leaves are hashed each on its own and folded in
// order, as many as keep up, up to kHashThreads; one for a plain digest),
// so that writing, hashing and the caller's making of the next pieces
// overlap (a buffer is free again once both are done with it; finish()
// hands on the last, partly filled). Where no thread can be had the work
// is done on the caller's thread, in its write. An error of `next` is told
// by a later write or by finish().
class HashingSink final : public ByteSink {
 public:
  static constexpr std::size_t kPiece = kDigestLeaf;
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kHashThreads = 3;

  HashingSink(ByteSink* next, std::optional<DigestKind> digest);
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
  Sha256Digest digest() { return digest_.finish(); }

 private:
  // The two kinds of work a piece gets, each on its threads.
  enum Work : std::size_t { kWrite, kHash, kWorks };

  IoResult<> pass_on(ByteSpan data);
  // Hands the slot being filled to the threads: the first error of `next`
  // once one is known.
  IoResult<> hand_over();
  // Starts a thread for `work`; false when the system refuses one.
  bool start(Work work);
  void run(Work work);
  void write_piece(ByteSpan bytes);
  // Takes piece `piece`'s leaf digest and folds in every hashed piece
  // that is next in order (with the mutex held).
  void hashed(std::uint64_t piece, const Sha256Digest& leaf);
  // Who waits for what: the caller for a free slot or the end, the writer
  // and the hashers for pieces.
  enum Waiter : std::size_t { kCaller, kWriter, kHashers, kWaiters };
  // Waits as `waiter` until `ready()` holds (checked with the mutex held);
  // returns holding it.
  template <class Ready>
  std::unique_lock<std::mutex> await(Waiter waiter, Ready ready);
  // Tells `waiter` that the state changed (after the change, with the
  // mutex released): every thread of it, or one (a new piece needs one
  // hasher, and waking the others would only send them back to sleep).
  void changed(Waiter waiter, bool all = true);
  // Whether the threads have done everything handed to them (with the
  // mutex held).
  bool caught_up() const;
  void stop();

  ByteSink* next_;
  bool tree_;
  FileDigest digest_;
  std::uint64_t size_ = 0;
  std::mutex mutex_;
  // Counts the changes each waiter is told of, for it to wait on (an atomic
  // wait, not a condition variable, whose wait the oldest C++ library the
  // module supports does not have).
  std::atomic<std::uint32_t> changes_[kWaiters] = {};
  // Piece i lives in slot i % kSlots. Under the mutex: the caller has
  // handed on `filled_` pieces, the threads of work w have done the first
  // `done_[w]` of them (and the hash threads taken `claimed_`, some of
  // which may be hashed out of order: `leaf_done_`); slot i % kSlots may be
  // filled again once every work asked for (`wanted_`) has done piece
  // i - kSlots.
  std::unique_ptr<std::uint8_t[]> slots_[kSlots];
  std::size_t lengths_[kSlots] = {};
  Sha256Digest leaves_[kSlots] = {};
  bool leaf_done_[kSlots] = {};
  std::uint64_t filled_ = 0;
  std::uint64_t claimed_ = 0;
  // The bytes in slot filled_ % kSlots so far (the caller's alone).
  std::size_t filling_ = 0;
  std::uint64_t done_[kWorks] = {};
  bool wanted_[kWorks] = {};
  bool closing_ = false;
  std::optional<IoError> error_;
  std::thread writer_;
  std::thread hashers_[kHashThreads];
  unsigned hasher_count_ = 0;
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

// The digest of all of `data`, taken on threads of their own (one for a
// plain digest; for the tree one for each 8 MiB, up to kThreads: each
// claims leaves, reads them with a reader of its own and hashes them) while
// the caller goes on; on
// the caller's thread at get() when no thread or reader can be had. The
// threads give up once `control` is stopped or the hash is dropped.
class BackgroundHash {
 public:
  static constexpr unsigned kThreads = 4;
  // 8 MiB of data.
  static constexpr std::uint64_t kLeavesPerThread = 32;

  BackgroundHash(const PositionedSource& data, const Control* control, DigestKind kind);
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;
  ~BackgroundHash();
  IoResult<Sha256Digest> get();

 private:
  // Hashes leaves until none is left (the tree) or the whole data (plain).
  void run(PositionedSource& reader);
  IoResult<Sha256Digest> whole(PositionedSource& reader);
  IoResult<> leaves(PositionedSource& reader);
  bool stop() const;

  const PositionedSource& data_;
  const Control* control_;
  DigestKind kind_;
  std::unique_ptr<Sha256Digest[]> leaf_digests_;
  std::atomic<std::uint64_t> next_leaf_{0};
  std::unique_ptr<PositionedSource> readers_[kThreads];
  std::thread threads_[kThreads];
  std::atomic<bool> cancel_{false};
  // The first error of any thread, or the plain digest.
  std::mutex mutex_;
  std::optional<IoError> error_;
  Sha256Digest whole_{};
  IoResult<Sha256Digest> result_ = Sha256Digest{};
  bool done_ = false;
};

// The tree digest of bytes in memory, on the threads BackgroundHash takes.
IoResult<Sha256Digest> digest_of(ByteSpan data, const Control* control);

}  // namespace bindelta
