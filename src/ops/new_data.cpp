#include "ops/new_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace bindelta {

namespace {

constexpr std::size_t kHashPiece = std::size_t{1} << 20;
// The old file's pieces, read into the hash's reader and hashed while they
// are still in the core's cache.
constexpr std::size_t kReadPiece = std::size_t{256} << 10;

}  // namespace

HashingSink::HashingSink(ByteSink* next, bool hash) : next_(next), hashing_(hash) {
  wanted_[kWrite] = next != nullptr;
  wanted_[kHash] = hash;
  for (auto& slot : slots_) {
    slot.reset(new (std::nothrow) std::uint8_t[kPiece]);
    if (!slot) return;
  }
  try {
    for (std::size_t work = 0; work < kWorks; ++work) {
      if (wanted_[work]) threads_[work] = std::thread([this, work] { run(static_cast<Work>(work)); });
    }
    threaded_ = true;
  } catch (const std::system_error&) {
    // The one thread made, if any, ends at once: the caller does the work.
    stop();
  }
}

HashingSink::~HashingSink() { stop(); }

void HashingSink::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

template <class Ready>
std::unique_lock<std::mutex> HashingSink::await(Ready ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ready()) {
    const std::uint32_t seen = changes_.load(std::memory_order_acquire);
    lock.unlock();
    changes_.wait(seen, std::memory_order_acquire);
    lock.lock();
  }
  return lock;
}

void HashingSink::changed() {
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_all();
}

bool HashingSink::caught_up() const {
  for (std::size_t work = 0; work < kWorks; ++work) {
    if (wanted_[work] && done_[work] != filled_) return false;
  }
  return true;
}

IoResult<> HashingSink::pass_on(ByteSpan data) {
  if (next_ != nullptr) BD_TRY(next_->write_all(data));
  if (hashing_) hash_.update(data);
  return ok();
}

void HashingSink::run(Work work) {
  for (;;) {
    std::uint64_t piece = 0;
    {
      auto lock = await([&] { return done_[work] < filled_ || closing_; });
      if (closing_) return;
      piece = done_[work];
    }
    const std::size_t slot = static_cast<std::size_t>(piece % kSlots);
    const ByteSpan bytes(slots_[slot].get(), lengths_[slot]);
    if (work == kHash) {
      hash_.update(bytes);
    } else {
      // Once a write failed the rest is let go; error_ is written by this
      // thread alone, and read by the caller under the mutex.
      bool failed = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failed = error_.has_value();
      }
      if (!failed) {
        IoResult<> wrote = next_->write_all(bytes);
        if (!wrote) {
          std::lock_guard<std::mutex> lock(mutex_);
          error_ = std::move(wrote).error();
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_[work];
    }
    changed();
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
      auto lock = await([&] {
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) return *error_;
    lengths_[filled_ % kSlots] = std::exchange(filling_, 0);
    ++filled_;
  }
  changed();
  return ok();
}

IoResult<> HashingSink::finish() {
  if (threaded_) {
    if (filling_ != 0) BD_TRY(hand_over());
    auto lock = await([&] { return caught_up() || error_.has_value(); });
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

BackgroundHash::BackgroundHash(const PositionedSource& data, const Control* control)
    : data_(data), control_(control), reader_(data.another(kReadPiece)) {
  if (!reader_) return;
  try {
    thread_ = std::thread([this] { run(*reader_); });
  } catch (const std::system_error&) {
  }
}

BackgroundHash::~BackgroundHash() {
  cancel_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void BackgroundHash::run(PositionedSource& reader) {
  const auto stop = [&] { return cancel_.load(std::memory_order_relaxed) || stopped(control_); };
  if (const ByteSpan* bytes = reader.in_memory()) {
    // Bytes in memory are hashed where they lie.
    Sha256 hash;
    for (std::size_t at = 0; at < bytes->size(); at += kHashPiece) {
      if (stop()) {
        result_ = aborted();
        return;
      }
      hash.update(bytes->subspan(at, std::min(kHashPiece, bytes->size() - at)));
    }
    result_ = hash.finish();
    return;
  }
  // A file's pieces are read and hashed here, one at a time, each while it
  // is still in cache: one thread and one small buffer (a second thread to
  // overlap the reads gained less than its wake-ups and buffers cost).
  Sha256 hash;
  for (std::uint64_t at = 0; at < reader.size();) {
    if (stop()) {
      result_ = aborted();
      return;
    }
    auto piece = reader.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, reader.size() - at)));
    if (!piece) {
      result_ = std::move(piece).error();
      return;
    }
    hash.update(*piece);
    at += piece->size();
  }
  result_ = hash.finish();
}

IoResult<Sha256Digest> BackgroundHash::get() {
  if (!done_) {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      std::unique_ptr<PositionedSource> own = reader_ ? std::move(reader_) : data_.another(kReadPiece);
      if (!own) return IoError(IoErrorKind::OutOfMemory);
      run(*own);
    }
    done_ = true;
  }
  if (!result_) return IoError(result_.error());
  return *result_;
}

}  // namespace bindelta
