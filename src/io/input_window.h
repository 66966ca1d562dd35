// An input file read piece by piece while an engine walks through it.
//
// The whole file has its place in memory, at fixed addresses, but only the
// pieces someone asked for (and that were not let go since) are read in and
// take memory. Engines that scan a long input mostly forward, looking back
// or far ahead now and then, work on `bytes()` as if it were all there,
// telling the window beforehand which range they are about to read.
//
// Pieces are read with pread, so a file that shrinks meanwhile gives a short
// read, never a fault: the missing bytes read as zeros and the window keeps
// the error, which its owner checks (status()) before trusting anything
// built from the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "io/file.h"

namespace bindelta {

class InputWindow {
 public:
  // Pieces are read and let go this many bytes at a time, unless told
  // otherwise (a multiple of the page size).
  static constexpr std::size_t kPiece = std::size_t{1} << 18;

  // A window over the first `size` bytes of `file` (at `path`, for errors),
  // nothing read yet. The file must outlive the window. Fails when the
  // address range cannot be reserved.
  static IoResult<std::unique_ptr<InputWindow>> open(const FileHandle& file, std::string path, std::uint64_t size,
                                                     std::size_t piece = kPiece);

  InputWindow(const InputWindow&) = delete;
  InputWindow& operator=(const InputWindow&) = delete;
  ~InputWindow();

  // The whole file's range; only bytes made present by `need` may be read.
  ByteSpan bytes() const { return {base_, size_}; }

  // Makes [from, to) present (clamped to the file). Any thread, at any time.
  void need(std::size_t from, std::size_t to);
  // Lets go of the pieces that lie wholly below `pos`; they are read again
  // when needed again. Only while no other thread reads below `pos`.
  void release_below(std::size_t pos);

  // The first failure of a read, if any (the file's bytes are not what was
  // read then).
  IoResult<> status() const;
  // Whether a read has failed; cheap enough to ask often.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  InputWindow(const FileHandle& file, std::string path, std::uint8_t* base, std::size_t size, std::size_t piece);

  const FileHandle& file_;
  std::string path_;
  std::uint8_t* base_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pieces_;
  // 1 when the piece is present. Set (release) after its bytes are in.
  std::unique_ptr<std::atomic<std::uint8_t>[]> present_;
  mutable std::mutex mutex_;  // over reading in and letting go
  std::optional<IoError> error_;
  std::atomic<bool> failed_{false};
};

}  // namespace bindelta
