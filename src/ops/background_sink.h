// A sink that hands what is written to a thread of its own, which writes it
// into the sink behind: the writer's thread goes on searching while that
// sink (a compressor) works. Two buffers of kPiece bytes, one filling while
// the other is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "common/bytes.h"
#include "common/error.h"

namespace bindelta {

class BackgroundSink final : public ByteSink {
 public:
  static constexpr std::size_t kPiece = std::size_t{4} << 20;

  // Writes into `sink`, which must outlive this. Until `start` succeeds,
  // writes go straight through.
  explicit BackgroundSink(ByteSink& sink) : sink_(sink) {}
  BackgroundSink(const BackgroundSink&) = delete;
  BackgroundSink& operator=(const BackgroundSink&) = delete;
  // Waits for the piece being written, if any; drops what was not handed on.
  ~BackgroundSink();

  // Makes the buffers and the thread; false (writes then go straight
  // through) when either cannot be had.
  bool start();

  // Fails with the sink's first error, once it is known here.
  IoResult<> write_all(ByteSpan data) override;
  // Writes what is left and ends the thread: the sink's first error, if any.
  IoResult<> finish();

 private:
  IoResult<> hand_over();
  void wait_idle();
  void run();
  void stop();

  ByteSink& sink_;
  std::unique_ptr<std::uint8_t[]> filling_;
  std::size_t filled_ = 0;
  std::unique_ptr<std::uint8_t[]> writing_;  // the thread's while kHanded
  std::size_t handed_bytes_ = 0;
  // kIdle: the thread waits for a piece; kHanded: it has one (and the
  // writer waits before it hands the next); kQuit: it ends. The error is the
  // thread's until it sets kIdle again. Atomic waits rather than a
  // condition variable keep the binary on the older C++ runtime.
  enum State : int { kIdle, kHanded, kQuit };
  std::atomic<int> state_{kIdle};
  std::optional<IoError> error_;
  std::thread thread_;
};

}  // namespace bindelta
