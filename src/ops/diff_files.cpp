#include "ops/diff_files.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diff/block_search.h"
#include "diff/diff_bytes.h"
#include "diff/suffix_array.h"
#include "io/container.h"
#include "io/file.h"
#include "io/input_window.h"
#include "io/memory_limit.h"
#include "io/output.h"
#include "ops/background_sink.h"
#include "ops/file_queries.h"
#include "common/patch_header1.h"
#include "ops/format2.h"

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

// The digest of the whole file behind `window`, read a piece at a time and
// let go again, so that it takes no more memory than the search does.
IoResult<Sha256Digest> hash_window(InputWindow& window) {
  const ByteSpan all = window.bytes();
  FileDigest hash(DigestKind::kSha256Tree);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.size(), at + InputWindow::kPiece);
    window.need(at, end);
    hash.update(all.subspan(at, end - at));
    window.release_below(end);
    at = end;
  }
  BD_TRY(window.status());
  return hash.finish();
}

// The end of every diff: both inputs checked unchanged, the patch moved
// into place (counted in phase kDiffWrite when watched).
IoResult<> finish_diff(const FileHandle& old_file, std::string_view old_path, const FileStamp& old_stamp,
                       const FileHandle& new_file, std::string_view new_path, const FileStamp& new_stamp,
                       StagedOutput& output, const OutputTarget& target, std::string_view patch_path,
                       const DiffOptions& options) {
  Control* control = options.control;
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  BD_TRY(check_unchanged(new_file, new_path, new_stamp));
  if (control == nullptr) return about(output.move_into_place(target, nullptr, options.mode), patch_path);

  // Writing: the finished patch going to its place, counted in its bytes
  // (a copy when the target is on another file system, else one rename).
  BD_TRY(about(output.writer().flush(), patch_path));
  BD_ASSIGN(std::uint64_t patch_size, about(output.writer().file_size(), patch_path));
  control->begin(kDiffWrite, patch_size);
  if (control->poll()) return aborted();
  BD_TRY(about(output.move_into_place(target, control, options.mode), patch_path));
  control->complete();
  return ok();
}

// The second format's file of the finished `splitter` to `output`: its
// diff and extra bytes read back from the new file first (the splitter
// kept only the entries, so that the search's memory holds none of them).
IoResult<> write_format2(ByteSpan old_data, StreamSplitter& splitter, const FileHandle& new_file,
                         std::string_view new_path, std::uint64_t new_size, StagedOutput& output,
                         std::string_view patch_path, const DiffOptions& options) {
  constexpr std::size_t kReadBackWindow = std::size_t{256} << 10;
  BD_ASSIGN(std::unique_ptr<FileReader> new_data,
            about(FileReader::open(new_file, std::string(new_path), new_size, kReadBackWindow), new_path));
  BD_ASSIGN(const bool same, about(splitter.read_back(*new_data), new_path));
  if (!same) return changed_while_read(new_path);
  return about(write_format2_patch(old_data, splitter, options.level, output.writer(), options.control), patch_path);
}

// An open input read by position, for the bounded search.
class FileInput final : public PositionedInput {
 public:
  FileInput(const FileHandle& file, std::string_view path, std::uint64_t size)
      : file_(file), path_(path), size_(size) {}
  std::uint64_t size() const override { return size_; }
  IoResult<> read_at(std::uint64_t offset, MutableByteSpan dst) override {
    return read_exact_at(file_, path_, offset, dst);
  }

 private:
  const FileHandle& file_;
  std::string_view path_;
  std::uint64_t size_;
};

// The digest of the first `size` bytes of `file`, its pieces read and
// hashed on several threads.
IoResult<Sha256Digest> hash_file(const FileHandle& file, std::string_view path, std::uint64_t size,
                                 const Control* control) {
  BD_ASSIGN(std::unique_ptr<FileReader> reader, about(FileReader::open(file, std::string(path), size, kDigestLeaf), path));
  BackgroundHash digest(*reader, control, DigestKind::kSha256Tree);
  return about(digest.get(), path);
}

// The way a diff takes: the full index (`index` set), or the bounded search
// with blocks of `block` bytes.
struct DiffWay {
  std::optional<SuffixArray> index;
  std::uint64_t block = 0;
};

IoResult<DiffWay> choose_way(std::string_view old_path, const FileStamp& old_stamp, const FileStamp& new_stamp,
                             const DiffOptions& options) {
  const MemoryLimit limit = effective_memory_limit(options.memory_limit, options.memory_sources);
  const bool addressable = old_stamp.size <= SIZE_MAX;
  std::optional<IoError> reserve_error;
  if (addressable && suffix_array_bytes(static_cast<std::size_t>(old_stamp.size)) != 0 &&
      limit.allows(diff_memory_need(old_stamp.size, new_stamp.size, options.format))) {
    auto index = reserve_suffix_array(static_cast<std::size_t>(old_stamp.size));
    if (index) return DiffWay{std::move(index).value(), 0};
    reserve_error = std::move(index).error();
  }
  // The bounded search, with the smallest block that fits.
  for (std::uint64_t block = kMinSearchBlock; block <= kMaxSearchBlock; block *= 2) {
    const std::uint64_t need =
        bounded_diff_memory_need(old_stamp.size, new_stamp.size, options.format, options.level, block);
    if (need != UINT64_MAX && limit.allows(need)) return DiffWay{std::nullopt, block};
  }
  if (reserve_error) return std::move(*reserve_error).about(old_path);
  // The need named is the least of the two ways'.
  const std::uint64_t need = std::min(
      diff_memory_need(old_stamp.size, new_stamp.size, options.format),
      bounded_diff_memory_need(old_stamp.size, new_stamp.size, options.format, options.level, kMaxSearchBlock));
  return memory_limit_error("diff " + std::string(old_path), need, limit).about(old_path);
}

// The bounded search's diff of the first format, from `old_file` and
// `new_file` into `output`.
IoResult<> bounded_format1(const FileHandle& old_file, std::string_view old_path, std::uint64_t old_size,
                           const FileHandle& new_file, std::string_view new_path, std::uint64_t new_size,
                           std::uint64_t block, StagedOutput& output, std::string_view patch_path,
                           const DiffOptions& options) {
  Control* control = options.control;
  if (options.header) {
    Format1Header header{old_size, new_size, {}, {}};
    BD_ASSIGN(header.old_hash, hash_file(old_file, old_path, old_size, control));
    BD_ASSIGN(header.new_hash, hash_file(new_file, new_path, new_size, control));
    BD_TRY(about(output.writer().write_all(encode_format1_header(header)), patch_path));
  }
  // The encoder works on a thread of its own, so it hears no Control: the
  // search polls, and a stop ends the search.
  BD_ASSIGN(PatchEncoder encoder,
            about(create_encoder(output.writer(), EncoderOptions{options.level, options.checksum, nullptr}),
                  patch_path));
  {
    BackgroundSink background(encoder);
    (void)background.start();
    FileInput old_input(old_file, old_path, old_size);
    FileInput new_input(new_file, new_path, new_size);
    BD_TRY(about(block_search_diff(old_input, new_input, block, background, control), patch_path));
    BD_TRY(about(background.finish(), patch_path));
  }
  if (stopped(control)) return aborted();
  return about(finish_encoder(std::move(encoder)), patch_path);
}

}  // namespace

std::uint64_t bounded_diff_memory_need(std::uint64_t old_size, std::uint64_t new_size, int format, int level,
                                       std::uint64_t block) {
  std::uint64_t need = block_search_bytes(old_size, block);
  need = saturated_sum(need, compression_memory(level));
  if (format == kFormat1) need = saturated_sum(need, 2 * BackgroundSink::kPiece);
  if (format == kFormat2) need = saturated_sum(saturated_sum(need, old_size), new_size);
  return need;
}

std::uint64_t diff_memory_need(std::uint64_t old_size, std::uint64_t new_size, int format) {
  const std::uint64_t index = suffix_array_bytes(static_cast<std::size_t>(old_size));
  std::uint64_t need = saturated_sum(index, old_size);
  need = saturated_sum(need, old_size / 8);
  if (format == kFormat2) need = saturated_sum(need, new_size);
  return need;
}

static_assert(kDiffIndex == kIndexPhase && kDiffSearch == kSearchPhase);
static_assert(kMinDiffLevel == kMinLevel && kMaxDiffLevel == kMaxLevel);

IoResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffOptions& options) {
  Control* control = options.control;
  const PathBase& base = options.base;
  BD_TRY(expect_present(old_path, "Old file not found: ", base));
  BD_TRY(expect_present(new_path, "New file not found: ", base));

  // Both inputs are opened before either is read, as the steps go. Their
  // stamps are taken first and compared at the end: a file that changed
  // meanwhile fails the diff rather than give a patch of a mixture.
  BD_ASSIGN(FileHandle old_file, about(open_input(old_path, false, base), old_path));
  BD_ASSIGN(FileHandle new_file, about(open_input(new_path, false, base), new_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  BD_ASSIGN(FileStamp new_stamp, about(stamp_of(new_file), new_path));

  // What is already known to fail is found before the long work: a patch
  // path that cannot be written, and an index that does not fit in memory.
  // The patch path's directory is held from here on.
  BD_ASSIGN(OutputTarget target, about(OutputTarget::resolve(patch_path, base), patch_path));
  BD_TRY(target.check());
  BD_ASSIGN(DiffWay way, choose_way(old_path, old_stamp, new_stamp, options));
  if (!way.index) {
    if (control != nullptr) control->set_variant(kDiffBlockSearch);
    BD_ASSIGN(StagedOutput output, about(StagedOutput::create(target, "/dev/shm", base), patch_path));
    if (options.format == kFormat2) {
      // The second format's writers hold the old data and the streams
      // whole; the search reads the old data from memory.
      BD_ASSIGN(FileBlock old_block, read_file_block(old_file, old_path, old_stamp.size, control));
      const ByteSpan old_data = old_block.bytes();
      StreamSplitter splitter(old_data, SplitOptions{.read_back = true});
      MemoryInput old_input(old_data);
      FileInput new_input(new_file, new_path, new_stamp.size);
      BD_TRY(about(block_search_diff(old_input, new_input, way.block, splitter, control), patch_path));
      BD_TRY(about(splitter.finish(), patch_path));
      BD_TRY(write_format2(old_data, splitter, new_file, new_path, new_stamp.size, output, patch_path, options));
    } else {
      BD_TRY(bounded_format1(old_file, old_path, old_stamp.size, new_file, new_path, new_stamp.size, way.block,
                             output, patch_path, options));
    }
    return finish_diff(old_file, old_path, old_stamp, new_file, new_path, new_stamp, output, target, patch_path,
                       options);
  }
  SuffixArray index = std::move(*way.index);
  // The search reads the old data at random. Reading it is the index
  // phase's first part, which can take seconds on a large file not in the
  // page cache.
  if (control != nullptr) control->begin(kDiffIndex, old_stamp.size);
  BD_ASSIGN(FileBlock old_block, read_file_block(old_file, old_path, old_stamp.size, control,
                                                 index_read_progress(old_stamp.size)));
  const ByteSpan old_data = old_block.bytes();
  BD_ASSIGN(std::unique_ptr<InputWindow> window, InputWindow::open(new_file, std::string(new_path), new_stamp.size));

  // Released in reverse: the encoder, then the staged output, which removes
  // its file unless it was moved into place.
  BD_ASSIGN(StagedOutput output, about(StagedOutput::create(target, "/dev/shm", base), patch_path));
  WindowFeed feed(*window);
  if (options.format == kFormat2) {
    // The search leaves only the entries; the streams are made from the
    // new file once the index is gone, then compressed.
    StreamSplitter splitter(old_data, SplitOptions{.read_back = true});
    {
      CheckedSink sink(splitter, *window);
      SuffixArray owned = std::move(index);
      BD_TRY(about(diff_bytes(old_data, window->bytes(), sink, &feed, &owned, control), patch_path));
    }
    BD_TRY(window->status());
    // The search is done with the new data: what it read goes (the writer
    // reads back the few bytes it needs).
    window->release_below(window->bytes().size());
    BD_TRY(about(splitter.finish(), patch_path));
    BD_TRY(write_format2(old_data, splitter, new_file, new_path, new_stamp.size, output, patch_path, options));
  } else {
    if (options.header) {
      Format1Header header{old_data.size(), window->bytes().size(), {}, {}};
      BD_ASSIGN(header.old_hash, digest_of(old_data, control));
      BD_ASSIGN(header.new_hash, hash_window(*window));
      BD_TRY(about(output.writer().write_all(encode_format1_header(header)), patch_path));
    }
    BD_ASSIGN(PatchEncoder encoder,
              about(create_encoder(output.writer(), EncoderOptions{options.level, options.checksum, control}),
                    patch_path));
    CheckedSink sink(encoder, *window);
    BD_TRY(about(diff_bytes(old_data, window->bytes(), sink, &feed, &index, control), patch_path));
    BD_TRY(window->status());
    BD_TRY(about(finish_encoder(std::move(encoder)), patch_path));
  }
  return finish_diff(old_file, old_path, old_stamp, new_file, new_path, new_stamp, output, target, patch_path,
                     options);
}

}  // namespace bindelta
