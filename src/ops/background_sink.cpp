/*
 * Write_all copies bytes into filling_, hand_over swaps a full buffer with writing_, and run
 * passes it to the sink behind on its own thread. The atomic state_ settles who may touch
 * writing_, handed_bytes_ and error_: the thread while it is kHanded, the writer once it is kIdle.
 */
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
    // A 10 MiB write into an empty buffer hands over two pieces of 4 MiB and leaves 2 MiB in
    // filling_.
    const std::size_t n = std::min(data.size(), kPiece - filled_);
    std::memcpy(&filling_[filled_], data.data(), n);
    filled_ += n;
    data = data.subspan(n);
    if (filled_ == kPiece) BD_TRY(hand_over());
  }
  return ok();
}

// Waits until the thread has no piece.
void BackgroundSink::wait_idle() {
  for (int state = state_.load(std::memory_order_acquire); state == kHanded;
       state = state_.load(std::memory_order_acquire)) {
    state_.wait(kHanded, std::memory_order_acquire);
  }
}

IoResult<> BackgroundSink::hand_over() {
  // Only after this wait may error_ be read and the buffers swapped; the release store below
  // publishes the piece and its length to the thread.
  wait_idle();
  if (error_) return *error_;
  std::swap(filling_, writing_);
  handed_bytes_ = std::exchange(filled_, 0);
  state_.store(kHanded, std::memory_order_release);
  state_.notify_one();
  return ok();
}

IoResult<> BackgroundSink::finish() {
  if (!thread_.joinable()) return ok();
  if (filled_ != 0) BD_TRY(hand_over());
  stop();
  if (error_) return *error_;
  return ok();
}

void BackgroundSink::run() {
  for (;;) {
    int state = state_.load(std::memory_order_acquire);
    while (state == kIdle) {
      state_.wait(kIdle, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
    if (state == kQuit) return;
    // After the first error later pieces are discarded, but the state still returns to kIdle, or
    // the writer would wait forever.
    if (!error_) {
      IoResult<> wrote = sink_.write_all({writing_.get(), handed_bytes_});
      if (!wrote) error_ = std::move(wrote).error();
    }
    state_.store(kIdle, std::memory_order_release);
    state_.notify_one();
  }
}

void BackgroundSink::stop() {
  if (!thread_.joinable()) return;
  // Storing kQuit over kHanded could end the thread before it wrote its piece.
  wait_idle();
  state_.store(kQuit, std::memory_order_release);
  state_.notify_one();
  thread_.join();
}

}  // namespace bindelta
