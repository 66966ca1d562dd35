// Atomic output files.
//
// An operation never writes its result straight to the path it was given. It
// writes into a temporary file, created exclusively under an unpredictable
// name in the temporary directory ("/dev/shm" when it exists, else $TMPDIR,
// else "/tmp"), and renames that file onto the target once it is complete.
// The target therefore either keeps its earlier state or holds the whole
// output.
//
// Calling order: `temp_output_path` (or `create_temp_output`, which also
// retries a name that is already taken), `create_output`, writes, `flush`,
// `move_into_place`. When any step after `create_output` fails, the caller
// releases the writer and then calls `discard_output`.
//
// Temporary files are readable and writable by their owner only while they
// are written; `move_into_place` gives them 0666 reduced by the process
// umask just before the rename, so the target ends with the usual mode.
//
// An `OutputWriter` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "io/file.h"

namespace bindelta {

inline constexpr std::size_t kOutputBufferSize = 65536;

// The system write the writer uses: the count accepted, or -1 with errno set.
// Replaceable so that tests can make a chosen call fail or accept less.
using WriteFunction = std::function<std::ptrdiff_t(int fd, const void* data, std::size_t size)>;

// An open output file behind a 64 KiB buffer. Owns the descriptor and the
// buffer. Invariant: the buffered bytes follow, in the output, the bytes
// already handed to the system.
//
// Releasing a writer makes one flush attempt when bytes are buffered,
// ignoring its result, then closes the descriptor (close errors are not
// reported). A moved-from writer owns nothing.
class OutputWriter {
 public:
  // A writer over any open descriptor, with an empty buffer. `write`
  // defaults to the system's write(2). Fails only when the buffer cannot be
  // allocated (the descriptor is closed then).
  static IoResult<OutputWriter> over(FileHandle file, WriteFunction write = {});

  OutputWriter(OutputWriter&& other) noexcept;
  OutputWriter& operator=(OutputWriter&& other) noexcept;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  ~OutputWriter();

  // Buffers `data` when it fits, flushing first when it does not fit in the
  // free part. A span of at least 64 KiB goes to the system in one call and
  // the count that call accepted is returned (possibly less than the span,
  // possibly 0); its error, an interrupted call included, is returned.
  IoResult<std::size_t> write(ByteSpan data);
  // Writes all of `data`: buffered when it fits, otherwise after a flush
  // either buffered or (64 KiB or more) handed to the system directly,
  // repeating interrupted calls. A call that accepts nothing fails with
  // "failed to write whole buffer" (WriteZero).
  IoResult<> write_all(ByteSpan data);
  // Hands the buffered bytes to the system, repeating interrupted calls. A
  // call that accepts nothing fails with "failed to write the buffered data"
  // (WriteZero). On failure the bytes already written leave the buffer and
  // the rest stays at its front. Nothing is synced to the storage device.
  IoResult<> flush();

  std::size_t buffered() const { return len_; }
  int fd() const { return file_.get(); }

 private:
  OutputWriter(FileHandle file, std::unique_ptr<std::uint8_t[]> buffer, WriteFunction write);
  void release();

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

// Creates a new file at `temp_path` exclusively (never opening an existing
// file nor following a symbolic link there), owner read and write only, and
// wraps it in a writer. An interrupted open is repeated; other failures are
// the system error.
IoResult<OutputWriter> create_output(const std::string& temp_path);
// The same, with the writer's system write replaced (for tests).
IoResult<OutputWriter> create_output(const std::string& temp_path, WriteFunction write);

// `temp_output_path` and `create_output` together, with a new suffix when the
// name turns out to be taken (a bounded number of times).
struct TempOutput {
  std::string path;
  OutputWriter writer;
};
IoResult<TempOutput> create_temp_output(std::string_view target);

// Gives the finished temporary file the mode 0666 reduced by the umask and
// renames it onto `target`, replacing whatever is there (a symbolic link is
// replaced, not followed) in one step. When the two are on different file
// systems the file is copied into a second exclusively created temporary
// file in the target's directory, which is then renamed onto the target;
// that second file never outlives the call, and on success nothing remains
// at `temp_path`. On failure the system error is returned, the target is as
// it was, and `temp_path` is left for `discard_output`.
IoResult<> move_into_place(const std::string& temp_path, std::string_view target);

// Removes the file at `temp_path`; failures are ignored.
void discard_output(const std::string& temp_path);

}  // namespace bindelta
