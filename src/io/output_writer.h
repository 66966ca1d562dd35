// The write buffer in front of an output file.
//
// `OutputWriter` owns an open descriptor and a 64 KiB buffer. Small writes
// are gathered in the buffer; a span of 64 KiB or more goes to the system
// directly. Nothing is synced to the storage device. A writer is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/bytes.h"
#include "common/error.h"
#include "io/file.h"

namespace bindelta {

inline constexpr std::size_t kOutputBufferSize = 65536;

// The system write the writer uses: the count accepted, or -1 with errno set.
// Replaceable so that tests can make a chosen call fail, be interrupted or
// accept less.
using WriteFunction = std::function<std::ptrdiff_t(int fd, const void* data, std::size_t size)>;

// An open output file behind a 64 KiB buffer. Owns the descriptor and the
// buffer. Invariant: the buffered bytes follow, in the output, the bytes
// already handed to the system. Interrupted system writes are repeated.
//
// Releasing a writer makes one flush attempt when bytes are buffered,
// ignoring its result, then closes the descriptor without reporting an error
// (`close` reports both). A moved-from writer owns nothing.
class OutputWriter final : public ByteSink {
 public:
  // A writer over any open descriptor, with an empty buffer. `write`
  // defaults to the system's write(2). Fails only when the buffer cannot be
  // allocated (the descriptor is closed then).
  static IoResult<OutputWriter> over(FileHandle file, WriteFunction write = {});

  OutputWriter(OutputWriter&& other) noexcept;
  OutputWriter& operator=(OutputWriter&& other) noexcept;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  ~OutputWriter() override;

  // Writes all of `data`: buffered when it fits, otherwise after a flush
  // either buffered or (64 KiB or more) handed to the system directly. A
  // system write that accepts nothing fails with "failed to write whole
  // buffer" (WriteZero).
  IoResult<> write_all(ByteSpan data) override;
  // Hands the buffered bytes to the system. A system write that accepts
  // nothing fails with "failed to write the buffered data" (WriteZero). On
  // failure the bytes already written leave the buffer and the rest stays at
  // its front. Nothing is synced to the storage device.
  IoResult<> flush();
  // Flushes, then closes the descriptor, reporting a failed close (a write
  // the system accepted may be lost behind it). The writer owns nothing
  // afterwards, whatever the outcome.
  IoResult<> close();

  std::size_t buffered() const { return len_; }
  int fd() const { return file_.get(); }
  const FileHandle& file_handle() const { return file_; }
  // The size of the file as the system has it (without what is buffered).
  IoResult<std::uint64_t> file_size() const;

  // What the writer does when a system write finds the file system full
  // (ENOSPC, EDQUOT): `relocate` moves the file's contents elsewhere and
  // returns the descriptor of the new file, open at its end, and the write
  // goes on there. It is tried once; its failure reports the full file
  // system.
  // `relocate` is given the descriptor of the file as it is.
  using Relocation = std::function<IoResult<FileHandle>(int fd)>;
  void on_full(Relocation relocate) { relocate_ = std::move(relocate); }

 private:
  OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer, WriteFunction write);
  void release();
  // Hands all of `data` to the system through the one write loop, moving
  // to the relocated file once when the file system is full; the count
  // written goes to `written` as it grows.
  IoResult<> write_fully(ByteSpan data, const char* accepted_nothing, std::size_t& written);

  FileHandle file_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kOutputBufferSize bytes
  std::size_t len_ = 0;                     // bytes buffered, from the front
  WriteFunction write_;
  Relocation relocate_;
};

// Hands all of `data` to `fd` through the file system's write, repeating
// interrupted calls; the count written goes to `written` as it grows, from
// where it stands. A call that accepts nothing fails with `accepted_nothing`
// (WriteZero); a failed one with its errno.
IoResult<> write_whole(int fd, ByteSpan data, const char* accepted_nothing, std::size_t& written);

}  // namespace bindelta
