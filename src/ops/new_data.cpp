#include "ops/new_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "common/memory.h"
#include "common/work_team.h"

namespace bindelta {

namespace {

// The old file's pieces, read into each hashing thread's reader and hashed
// while they are still in the core's cache (a leaf in four reads, so that
// the four threads' readers together hold what one leaf would).
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

}  // namespace

HashingSink::HashingSink(ByteSink* next, std::optional<DigestKind> digest)
    : next_(next), tree_(digest == DigestKind::kSha256Tree), digest_(digest.value_or(DigestKind::kSha256)) {
  wanted_[kWrite] = next != nullptr;
  wanted_[kHash] = digest.has_value();
  for (auto& slot : slots_) {
    slot.reset(new (std::nothrow) std::uint8_t[kPiece]);
    if (!slot) return;
  }
  for (const Work work : {kWrite, kHash}) {
    if (wanted_[work] && !start(work)) {
      // A thread made, if any, ends at once: the caller does the work.
      stop();
      return;
    }
  }
  threaded_ = true;
}

HashingSink::~HashingSink() { stop(); }

bool HashingSink::start(Work work) {
  try {
    if (work == kWrite) {
      writer_ = std::thread([this] { run(kWrite); });
    } else {
      hashers_[hasher_count_] = std::thread([this] { run(kHash); });
      ++hasher_count_;
    }
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void HashingSink::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  for (std::size_t waiter = 0; waiter < kWaiters; ++waiter) changed(static_cast<Waiter>(waiter));
  if (writer_.joinable()) writer_.join();
  for (std::thread& thread : hashers_) {
    if (thread.joinable()) thread.join();
  }
}

template <class Ready>
std::unique_lock<std::mutex> HashingSink::await(Waiter waiter, Ready ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ready()) {
    const std::uint32_t seen = changes_[waiter].load(std::memory_order_acquire);
    lock.unlock();
    changes_[waiter].wait(seen, std::memory_order_acquire);
    lock.lock();
  }
  return lock;
}

void HashingSink::changed(Waiter waiter, bool all) {
  changes_[waiter].fetch_add(1, std::memory_order_release);
  if (all) {
    changes_[waiter].notify_all();
  } else {
    changes_[waiter].notify_one();
  }
}

bool HashingSink::caught_up() const {
  for (std::size_t work = 0; work < kWorks; ++work) {
    if (wanted_[work] && done_[work] != filled_) return false;
  }
  return true;
}

IoResult<> HashingSink::pass_on(ByteSpan data) {
  if (next_ != nullptr) BD_TRY(next_->write_all(data));
  if (wanted_[kHash]) digest_.update(data);
  return ok();
}

void HashingSink::run(Work work) {
  for (;;) {
    std::uint64_t piece = 0;
    {
      std::uint64_t& taken = work == kHash ? claimed_ : done_[kWrite];
      auto lock = await(work == kHash ? kHashers : kWriter, [&] { return taken < filled_ || closing_; });
      if (closing_) return;
      piece = work == kHash ? claimed_++ : taken;
    }
    const std::size_t slot = static_cast<std::size_t>(piece % kSlots);
    const ByteSpan bytes(slots_[slot].get(), lengths_[slot]);
    if (work == kWrite) {
      write_piece(bytes);
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_[kWrite];
    } else if (tree_) {
      const Sha256Digest leaf = sha256(bytes);
      std::lock_guard<std::mutex> lock(mutex_);
      hashed(piece, leaf);
    } else {
      // A plain digest has one thread, which takes the pieces in order.
      digest_.update(bytes);
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_[kHash];
    }
    changed(kCaller);
  }
}

void HashingSink::write_piece(ByteSpan bytes) {
  // Once a write failed the rest is let go; error_ is written by this
  // thread alone, and read by the caller under the mutex.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) return;
  }
  IoResult<> wrote = next_->write_all(bytes);
  if (!wrote) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(wrote).error();
  }
}

void HashingSink::hashed(std::uint64_t piece, const Sha256Digest& leaf) {
  leaves_[piece % kSlots] = leaf;
  leaf_done_[piece % kSlots] = true;
  while (done_[kHash] < claimed_ && leaf_done_[done_[kHash] % kSlots]) {
    const std::size_t slot = static_cast<std::size_t>(done_[kHash] % kSlots);
    digest_.add_leaf(leaves_[slot], lengths_[slot]);
    leaf_done_[slot] = false;
    ++done_[kHash];
  }
}

IoResult<> HashingSink::write_all(ByteSpan data) {
  size_ += data.size();
  if (!threaded_) return pass_on(data);
  while (!data.empty()) {
    const std::size_t slot = static_cast<std::size_t>(filled_ % kSlots);
    if (filling_ == 0) {
      // The slot's last piece must be done by every work before it takes
      // another.
      auto lock = await(kCaller, [&] {
        if (error_) return true;
        for (std::size_t work = 0; work < kWorks; ++work) {
          if (wanted_[work] && filled_ - done_[work] >= kSlots) return false;
        }
        return true;
      });
      if (error_) return *error_;
    }
    const std::size_t n = std::min(kPiece - filling_, data.size());
    std::memcpy(slots_[slot].get() + filling_, data.data(), n);
    filling_ += n;
    data = data.subspan(n);
    if (filling_ == kPiece) BD_TRY(hand_over());
  }
  return ok();
}

IoResult<> HashingSink::hand_over() {
  std::uint64_t unhashed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) return *error_;
    lengths_[filled_ % kSlots] = std::exchange(filling_, 0);
    ++filled_;
    unhashed = filled_ - done_[kHash];
  }
  // The tree's leaves are hashed by one more thread whenever more of them
  // wait than the threads there are can take, up to kHashThreads: as many
  // as the pace the data comes at needs (one keeps up with most patches).
  if (tree_ && unhashed > hasher_count_ + 1 && hasher_count_ < kHashThreads) (void)start(kHash);
  if (wanted_[kWrite]) changed(kWriter);
  if (wanted_[kHash]) changed(kHashers, /*all=*/false);
  return ok();
}

IoResult<> HashingSink::finish() {
  if (threaded_) {
    if (filling_ != 0) BD_TRY(hand_over());
    auto lock = await(kCaller, [&] { return caught_up() || error_.has_value(); });
    if (error_) return *error_;
  }
  return ok();
}

IoResult<> CompareSink::write_all(ByteSpan data) {
  if (equal_) {
    if (data.size() > expected_.size() - position_) {
      equal_ = false;
    } else {
      for (std::size_t done = 0; done < data.size() && equal_;) {
        BD_ASSIGN(ByteSpan have, expected_.view(position_ + done, data.size() - done));
        equal_ = std::memcmp(have.data(), data.data() + done, have.size()) == 0;
        done += have.size();
      }
    }
  }
  position_ += data.size();
  return ok();
}

IoResult<> AppendSink::write_all(ByteSpan data) {
  if (data.size() > buffer_.free_space()) {
    if (data.size() > SIZE_MAX - buffer_.size()) return IoError(IoErrorKind::OutOfMemory);
    const std::size_t need = buffer_.size() + data.size();
    const std::size_t doubled = buffer_.capacity() > SIZE_MAX / 2 ? SIZE_MAX : buffer_.capacity() * 2;
    BD_TRY(buffer_.reserve(std::max(need, doubled)));
  }
  if (!data.empty()) std::memcpy(buffer_.free_span().data(), data.data(), data.size());
  buffer_.commit(data.size());
  return ok();
}

BackgroundHash::BackgroundHash(const PositionedSource& data, const Control* control, DigestKind kind)
    : data_(data), control_(control), kind_(kind) {
  unsigned threads = 1;
  if (kind == DigestKind::kSha256Tree) {
    const std::uint64_t leaves = digest_leaves(data.size());
    leaf_digests_ = try_make_array<Sha256Digest>(static_cast<std::size_t>(leaves));
    if (leaves != 0 && leaf_digests_ == nullptr) {
      error_ = IoError(IoErrorKind::OutOfMemory);
      return;
    }
    // One thread for each kLeavesPerThread leaves or part of it: a thread
    // hashes them in about the time a patch of as much data takes.
    const std::uint64_t wanted = std::max<std::uint64_t>((leaves + kLeavesPerThread - 1) / kLeavesPerThread, 1);
    threads = static_cast<unsigned>(std::min<std::uint64_t>({kThreads, usable_cores(), wanted}));
  }
  for (unsigned t = 0; t < threads; ++t) {
    readers_[t] = data.another(kReadPiece);
    if (!readers_[t]) return;
    try {
      threads_[t] = std::thread([this, t] { run(*readers_[t]); });
    } catch (const std::system_error&) {
      return;
    }
  }
}

BackgroundHash::~BackgroundHash() {
  cancel_.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool BackgroundHash::stop() const { return cancel_.load(std::memory_order_relaxed) || stopped(control_); }

void BackgroundHash::run(PositionedSource& reader) {
  if (kind_ == DigestKind::kSha256) {
    IoResult<Sha256Digest> digest = whole(reader);
    std::lock_guard<std::mutex> lock(mutex_);
    if (digest) {
      whole_ = *digest;
    } else {
      error_ = std::move(digest).error();
    }
    return;
  }
  IoResult<> hashed = leaves(reader);
  if (!hashed) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::move(hashed).error();
    }
    // The others give up too (after the error is set: theirs, "aborted",
    // comes second).
    cancel_.store(true, std::memory_order_relaxed);
  }
}

// The pieces are views of the reader: bytes in memory are hashed where
// they lie, a file's read and hashed one at a time, each while it is still
// in cache.
IoResult<Sha256Digest> BackgroundHash::whole(PositionedSource& reader) {
  Sha256 hash;
  for (std::uint64_t at = 0; at < reader.size();) {
    if (stop()) return aborted();
    BD_ASSIGN(const ByteSpan piece,
              reader.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, reader.size() - at))));
    hash.update(piece);
    at += piece.size();
  }
  return hash.finish();
}

IoResult<> BackgroundHash::leaves(PositionedSource& reader) {
  const std::uint64_t size = reader.size();
  const std::uint64_t count = digest_leaves(size);
  for (;;) {
    if (stop()) return aborted();
    const std::uint64_t leaf = next_leaf_.fetch_add(1, std::memory_order_relaxed);
    if (leaf >= count) return ok();
    const std::uint64_t at = leaf * kDigestLeaf;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kDigestLeaf, size - at));
    Sha256 hash;
    for (std::size_t done = 0; done < length;) {
      BD_ASSIGN(const ByteSpan piece, reader.view(at + done, length - done));
      hash.update(piece);
      done += piece.size();
    }
    leaf_digests_[leaf] = hash.finish();
  }
}

IoResult<Sha256Digest> BackgroundHash::get() {
  if (!done_) {
    bool threaded = false;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
        threaded = true;
      }
    }
    if (!threaded && !error_) {
      std::unique_ptr<PositionedSource> own = data_.another(kReadPiece);
      if (!own) return IoError(IoErrorKind::OutOfMemory);
      run(*own);
    }
    done_ = true;
    if (error_) {
      result_ = *error_;
    } else if (kind_ == DigestKind::kSha256) {
      result_ = whole_;
    } else {
      FileDigest digest(kind_);
      const std::uint64_t size = data_.size();
      for (std::uint64_t leaf = 0; leaf < digest_leaves(size); ++leaf) {
        digest.add_leaf(leaf_digests_[leaf], static_cast<std::size_t>(std::min<std::uint64_t>(kDigestLeaf, size - leaf * kDigestLeaf)));
      }
      result_ = digest.finish();
    }
  }
  if (!result_) return IoError(result_.error());
  return *result_;
}

IoResult<Sha256Digest> digest_of(ByteSpan data, const Control* control) {
  BytesAt bytes(data);
  BackgroundHash digest(bytes, control, DigestKind::kSha256Tree);
  return digest.get();
}

}  // namespace bindelta
