#include "ops/new_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace bindelta {

namespace {

constexpr std::size_t kHashPiece = std::size_t{1} << 20;

}  // namespace

HashingSink::HashingSink(ByteSink* next, bool hash) : next_(next), hashing_(hash) {
  for (Slot& slot : slots_) {
    slot.data.reset(new (std::nothrow) std::uint8_t[kPiece]);
    if (!slot.data) return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
}

HashingSink::~HashingSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed();
  if (thread_.joinable()) thread_.join();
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

IoResult<> HashingSink::pass_on(ByteSpan data) {
  if (next_ != nullptr) BD_TRY(next_->write_all(data));
  if (hashing_) hash_.update(data);
  return ok();
}

void HashingSink::run() {
  for (;;) {
    Slot* slot = nullptr;
    {
      auto lock = await([&] { return slots_[drain_].full || closing_; });
      if (!slots_[drain_].full) return;
      slot = &slots_[drain_];
    }
    // Once a write failed the rest is let go.
    if (!error_) {
      IoResult<> passed = pass_on(ByteSpan(slot->data.get(), slot->length));
      if (!passed) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(passed).error();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->full = false;
      drain_ ^= 1;
    }
    changed();
  }
}

IoResult<> HashingSink::write_all(ByteSpan data) {
  size_ += data.size();
  if (!thread_.joinable()) return pass_on(data);
  while (!data.empty()) {
    Slot& slot = slots_[fill_];
    {
      auto lock = await([&] { return !slot.full || error_.has_value(); });
      if (error_) return *error_;
    }
    const std::size_t n = std::min(kPiece, data.size());
    std::memcpy(slot.data.get(), data.data(), n);
    slot.length = n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.full = true;
    }
    changed();
    fill_ ^= 1;
    data = data.subspan(n);
  }
  return ok();
}

IoResult<> HashingSink::finish() {
  if (thread_.joinable()) {
    auto lock = await([&] { return (!slots_[0].full && !slots_[1].full) || error_.has_value(); });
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
    : data_(data), control_(control), reader_(data.another(kHashPiece)) {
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
  Sha256 hash;
  for (std::uint64_t at = 0; at < reader.size();) {
    if (cancel_.load(std::memory_order_relaxed) || stopped(control_)) {
      result_ = aborted();
      return;
    }
    auto piece = reader.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, reader.size() - at)));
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
      std::unique_ptr<PositionedSource> own = reader_ ? std::move(reader_) : data_.another(kHashPiece);
      if (!own) return IoError(IoErrorKind::OutOfMemory);
      run(*own);
    }
    done_ = true;
  }
  if (!result_) return IoError(result_.error());
  return *result_;
}

}  // namespace bindelta
