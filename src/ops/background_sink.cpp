#include "ops/background_sink.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "common/memory.h"

namespace bindelta {

BackgroundSink::~BackgroundSink() { stop(); }

bool BackgroundSink::start() {
  filling_ = try_make_array<std::uint8_t>(kPiece);
  writing_ = try_make_array<std::uint8_t>(kPiece);
  if (filling_ == nullptr || writing_ == nullptr) return false;
  bool made = true;
  try {
    made = without_bad_alloc([&] { thread_ = std::thread([this] { run(); }); });
  } catch (const std::system_error&) {
    made = false;
  }
  return made;
}

IoResult<> BackgroundSink::write_all(ByteSpan data) {
  if (!thread_.joinable()) return sink_.write_all(data);
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kPiece - filled_);
    std::memcpy(&filling_[filled_], data.data(), n);
    filled_ += n;
    data = data.subspan(n);
    if (filled_ == kPiece) BD_TRY(hand_over());
  }
  return ok();
}

IoResult<> BackgroundSink::hand_over() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !handed_; });
  if (error_) return *error_;
  std::swap(filling_, writing_);
  handed_bytes_ = std::exchange(filled_, 0);
  handed_ = true;
  changed_.notify_all();
  return ok();
}

IoResult<> BackgroundSink::finish() {
  if (!thread_.joinable()) return ok();
  if (filled_ != 0) BD_TRY(hand_over());
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !handed_; });
  }
  stop();
  if (error_) return *error_;
  return ok();
}

void BackgroundSink::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return handed_ || quit_; });
    if (!handed_) return;
    if (!error_) {
      lock.unlock();
      IoResult<> wrote = sink_.write_all({writing_.get(), handed_bytes_});
      lock.lock();
      if (!wrote) error_ = std::move(wrote).error();
    }
    handed_ = false;
    changed_.notify_all();
  }
}

void BackgroundSink::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

}  // namespace bindelta
