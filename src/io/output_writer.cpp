/*
 * Gathers small writes in a buffer and passes them to a descriptor in order. Data goes from
 * `write_all` through `flush` to `write_fully`, which can switch once to a relocated file when the
 * file system is full; large blocks skip the buffer. Errors held back by buffering surface at
 * `flush` or `close`, whereas destruction flushes too but drops the result, so a caller that needs
 * to know must call `close`.
 */
#include "io/output_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/memory.h"
#include "io/file_system.h"
#include "io/system_call.h"

namespace bindelta {

namespace {

std::ptrdiff_t system_write(int fd, const void* data, std::size_t size) {
  return file_system().write(fd, data, size);
}

// The one write loop: hands all of `data` to `fd` through `write` (as
// write(2) does), repeating interrupted calls; the count written goes to
// `written` as it grows, from where it stands. A call that accepts nothing
// fails with `accepted_nothing` (WriteZero); a failed one with its errno,
// which stays in errno for the caller.
template <class Write>
IoResult<> write_loop(Write& write, int fd, ByteSpan data, const char* accepted_nothing, std::size_t& written) {
  while (written < data.size()) {
    // A short write only advances `written`: if 4 of 10 bytes are accepted, the next call offers
    // the remaining 6.
    const std::ptrdiff_t n = retry_on_eintr([&] { return write(fd, data.data() + written, data.size() - written); });
    if (n < 0) return IoError::last_os_error("write");
    if (n == 0) return IoError(IoErrorKind::WriteZero, accepted_nothing);
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

IoResult<> write_whole(int fd, ByteSpan data, const char* accepted_nothing, std::size_t& written) {
  return write_loop(system_write, fd, data, accepted_nothing, written);
}

OutputWriter::OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer,
                           WriteFunction write)
    : file_(std::move(file)), buffer_(std::move(buffer)), write_(std::move(write)) {}

IoResult<OutputWriter> OutputWriter::over(FileHandle file, WriteFunction write) {
  auto buffer = try_make_array<std::uint8_t>(kOutputBufferSize);
  if (!buffer) return IoError(IoErrorKind::OutOfMemory);
  if (!write) write = system_write;
  return OutputWriter(std::move(file), std::move(buffer), std::move(write));
}

OutputWriter::OutputWriter(OutputWriter&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      len_(std::exchange(other.len_, 0)),
      write_(std::move(other.write_)),
      relocate_(std::move(other.relocate_)) {}

OutputWriter& OutputWriter::operator=(OutputWriter&& other) noexcept {
  if (this != &other) {
    // The old file gets its buffered bytes before it is replaced; the self-move check above keeps
    // this from closing the file being moved.
    release();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    len_ = std::exchange(other.len_, 0);
    write_ = std::move(other.write_);
    relocate_ = std::move(other.relocate_);
  }
  return *this;
}

OutputWriter::~OutputWriter() { release(); }

void OutputWriter::release() {
  if (len_ > 0 && buffer_) (void)flush();
  len_ = 0;
  file_.reset();
  buffer_.reset();
}

// `written` carries over to the relocated file, so that file must already hold, and be positioned
// after, everything written before. The exchange empties `relocate_`, so a second full file system
// is reported. If relocation fails, the caller gets the original write error and `file_` stays as
// it was.
IoResult<> OutputWriter::write_fully(ByteSpan data, const char* accepted_nothing, std::size_t& written) {
  for (;;) {
    IoResult<> done = write_loop(write_, file_.get(), data, accepted_nothing, written);
    const int code = done ? 0 : done.error().os_code();
    if (done || !relocate_ || (code != ENOSPC && code != EDQUOT)) return done;
    // The file system is full: the rest goes on in the relocated file, or
    // the full file system is reported.
    auto moved = std::exchange(relocate_, Relocation())(file_.get());
    if (!moved) return done;
    file_ = std::move(moved).value();
  }
}

IoResult<std::uint64_t> OutputWriter::file_size() const {
  struct stat st {};
  // Bytes still in the buffer are not counted.
  if (file_system().fstat(file_.get(), &st) != 0) return IoError::last_os_error("fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<> OutputWriter::write_all(ByteSpan data) {
  // Comparing with the free space cannot overflow, since `len_` never exceeds the buffer size.
  // With 65000 of 65536 bytes held, 600 more do not fit in the 536 left, so the buffer is flushed
  // first, which also keeps the order when large data is then written directly.
  if (data.size() > kOutputBufferSize - len_) {
    BD_TRY(flush());
    if (data.size() >= kOutputBufferSize) {
      std::size_t written = 0;
      return write_fully(data, "failed to write whole buffer", written);
    }
  }
  // An empty span may have a null pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(buffer_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return ok();
}

IoResult<> OutputWriter::flush() {
  std::size_t written = 0;
  IoResult<> result = write_fully(ByteSpan(buffer_.get(), len_), "failed to write the buffered data", written);
  // Even after an error the accepted bytes leave the buffer, so a later flush does not repeat
  // them: with 30 of 100 written, the other 70 move to the front.
  if (written > 0) {
    std::memmove(buffer_.get(), buffer_.get() + written, len_ - written);
    len_ -= written;
  }
  return result;
}

IoResult<> OutputWriter::close() {
  IoResult<> flushed = flush();
  // Unwritten bytes are given up even when the flush failed, and the file is closed regardless;
  // the flush error takes precedence over the close error.
  len_ = 0;
  buffer_.reset();
  IoResult<> closed = file_.close();
  BD_TRY(flushed);
  return closed;
}

}  // namespace bindelta
