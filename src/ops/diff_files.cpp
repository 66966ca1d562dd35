#include "ops/diff_files.h"

#include <memory>

#include "common/memory.h"
#include "diff/diff_bytes.h"
#include "io/container.h"
#include "io/file.h"
#include "io/input_window.h"
#include "io/output.h"
#include "ops/file_queries.h"

namespace bindelta {

namespace {

// The encoder, behind a check that the new file has been read as it is:
// once a read of it has failed, the diff stops at its next write.
class CheckedSink final : public ByteSink {
 public:
  CheckedSink(ByteSink& sink, const InputWindow& window) : sink_(sink), window_(window) {}
  IoResult<> write_all(ByteSpan data) override {
    if (window_.failed()) return window_.status();
    return sink_.write_all(data);
  }

 private:
  ByteSink& sink_;
  const InputWindow& window_;
};

// The old data, read into memory that huge pages can back: the search reads
// it at random.
IoResult<LargeBlock> read_old_data(const FileHandle& file, std::string_view path, std::uint64_t size) {
  if (size == 0) return LargeBlock();
  if (size > SIZE_MAX) return IoError(IoErrorKind::OutOfMemory).about(path);
  LargeBlock block = LargeBlock::allocate(static_cast<std::size_t>(size));
  if (!block) return IoError(IoErrorKind::OutOfMemory).about(path);
  BD_TRY(read_exact_at(file, path, 0,
                       MutableByteSpan(static_cast<std::uint8_t*>(block.data()), static_cast<std::size_t>(size))));
  return block;
}

}  // namespace

IoResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffOptions& /*options*/) {
  BD_TRY(expect_present(old_path, "Old file not found: "));
  BD_TRY(expect_present(new_path, "New file not found: "));

  // Both inputs are opened before either is read, as the steps go. Their
  // stamps are taken first and compared at the end: a file that changed
  // meanwhile fails the diff rather than give a patch of a mixture.
  BD_ASSIGN(FileHandle old_file, about(open_input(old_path), old_path));
  BD_ASSIGN(FileHandle new_file, about(open_input(new_path), new_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  BD_ASSIGN(FileStamp new_stamp, about(stamp_of(new_file), new_path));

  // What is already known to fail is found before the long work: a patch
  // path that cannot be written, and an index that does not fit in memory.
  BD_TRY(check_output_path(patch_path, /*directory_too=*/true));
  if (old_stamp.size > SIZE_MAX) return index_out_of_memory(SIZE_MAX).about(old_path);
  BD_ASSIGN(SuffixArray index, about(reserve_suffix_array(static_cast<std::size_t>(old_stamp.size)), old_path));
  BD_ASSIGN(LargeBlock old_block, read_old_data(old_file, old_path, old_stamp.size));
  const ByteSpan old_data(static_cast<const std::uint8_t*>(old_block.data()), static_cast<std::size_t>(old_stamp.size));
  BD_ASSIGN(std::unique_ptr<InputWindow> window, InputWindow::open(new_file, std::string(new_path), new_stamp.size));

  // Released in reverse: the encoder, then the staged output, which removes
  // its file unless it was moved into place.
  BD_ASSIGN(StagedOutput output, about(StagedOutput::create(patch_path), patch_path));
  BD_ASSIGN(PatchEncoder encoder, create_encoder(output.writer()));
  WindowFeed feed(*window);
  CheckedSink sink(encoder, *window);
  BD_TRY(about(diff_bytes(old_data, window->bytes(), sink, &feed, &index), patch_path));
  BD_TRY(window->status());
  BD_TRY(about(finish_encoder(std::move(encoder)), patch_path));
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  BD_TRY(check_unchanged(new_file, new_path, new_stamp));
  return about(output.move_into_place(patch_path), patch_path);
}

}  // namespace bindelta
