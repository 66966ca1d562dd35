// Atomic output files.
//
// An operation never writes its result straight to the path it was given. It
// writes into a temporary file, created exclusively under an unpredictable
// name in the temporary directory ("/dev/shm" when it exists, else $TMPDIR,
// else "/tmp"), and renames that file onto the target once it is complete.
// The target therefore either keeps its earlier state or holds the whole
// output.
//
// `StagedOutput` is the one owner of such a file: its path, its descriptor
// and the 64 KiB buffer in front of it (an `OutputWriter`). Write through
// `writer()`, then `move_into_place`; a staged output that was not moved into
// place closes and removes its file when it is released.
//
// Temporary files are readable and writable by their owner only while they
// are written; `move_into_place` gives them 0666 reduced by the process
// umask just before the rename, so the target ends with the usual mode.
//
// Both types are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/control.h"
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

 private:
  OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer, WriteFunction write);
  void release();
  // The one write loop: hands all of `data` to the system, repeating
  // interrupted calls; the count written goes to `written` as it grows.
  IoResult<> write_fully(ByteSpan data, const char* accepted_nothing, std::size_t& written);

  FileHandle file_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kOutputBufferSize bytes
  std::size_t len_ = 0;                     // bytes buffered, from the front
  WriteFunction write_;
};

// The temporary path for `target`: the temporary directory, a "/" unless the
// directory is empty or already ends in one, then "bsdiff_", the target's
// file name and a fresh random suffix. The directory is chosen afresh at
// every call and is neither created nor examined further.
//
// Fails with "Invalid file path" (InvalidInput) when the target has no file
// name: it is empty, only slashes, "." or "./", or ends in "..". A file name
// too long for the whole temporary name to fit within NAME_MAX is shortened
// (at a character boundary) just enough to fit; nothing else is altered.
IoResult<std::string> temp_output_path(std::string_view target);
// The same with `shm_dir` tried in place of "/dev/shm" (for tests).
IoResult<std::string> temp_output_path(std::string_view target, std::string_view shm_dir);

class StagedOutput {
 public:
  // A fresh temporary file for `target` (see temp_output_path), with a new
  // suffix when the name turns out to be taken (a bounded number of times).
  static IoResult<StagedOutput> create(std::string_view target);
  // A new file at exactly `path`, created exclusively (never opening an
  // existing file nor following a symbolic link there), owner read and
  // write only. `write` replaces the writer's system write (for tests).
  static IoResult<StagedOutput> create_at(std::string path, WriteFunction write = {});

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  // Releases the writer (closing the file), then removes the file unless it
  // was moved into place. Failures are ignored.
  ~StagedOutput();

  const std::string& path() const { return path_; }
  OutputWriter& writer() { return writer_; }

  // Flushes and closes the file (reporting a failed close), gives it the
  // mode 0666 reduced by the umask and renames it onto `target`, replacing
  // whatever is there (a symbolic link is replaced, not followed) in one
  // step. When the two are on different file systems the file is copied
  // into a second staged output in the target's directory, which is then
  // moved onto the target; that second file never outlives the call. On
  // success nothing remains at `path()`; on failure the system error is
  // returned, the target is as it was, and the file is left for the
  // destructor to remove.
  //
  // `control`, when given, is polled between the pieces of a copy (a
  // stopped one fails with `aborted()`, the target untouched) and hears how
  // many bytes have been copied, as the current phase's done.
  IoResult<> move_into_place(std::string_view target, Control* control = nullptr);

 private:
  StagedOutput(std::string path, OutputWriter writer);
  // move_into_place; `may_copy` is false for the copy itself.
  IoResult<> place(std::string_view target, bool may_copy, Control* control);

  std::string path_;
  OutputWriter writer_;
  bool placed_ = false;  // nothing left at path_ to remove
};

}  // namespace bindelta
