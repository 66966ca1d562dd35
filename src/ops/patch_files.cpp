#include "ops/patch_files.h"

#include <algorithm>
#include <optional>
#include <string>
#include <memory>
#include <new>

#include "common/byte_buffer.h"
#include "common/patch_header1.h"
#include "io/container.h"
#include "io/file.h"
#include "io/format2_file.h"
#include "io/memory_limit.h"
#include "io/output.h"
#include "ops/file_queries.h"
#include "io/format2_reader.h"
#include "ops/format2.h"
#include "ops/new_data.h"
#include "patch/apply_patch.h"

namespace bindelta {

namespace {

// The decoder, telling the control how large the new data will be: the
// bytes decoded so far scaled by the share of the patch file read, refined
// as the reading goes on.
class EstimatingSource final : public ByteSource {
 public:
  EstimatingSource(PatchDecoder& decoder, std::uint64_t patch_size, Control& control)
      : decoder_(decoder), patch_size_(patch_size), control_(control) {}

  IoResult<std::size_t> read(MutableByteSpan dst) override {
    BD_ASSIGN(std::size_t got, decoder_.read(dst));
    decoded_ += got;
    if (decoded_ >= next_) {
      next_ = decoded_ + kApplyPollBytes;
      const std::uint64_t consumed = decoder_.consumed();
      if (consumed != 0 && patch_size_ >= consumed) {
        control_.estimate(static_cast<std::uint64_t>(static_cast<double>(decoded_) *
                                                      static_cast<double>(patch_size_) /
                                                      static_cast<double>(consumed)));
      }
    }
    return got;
  }

 private:
  PatchDecoder& decoder_;
  std::uint64_t patch_size_;
  Control& control_;
  std::uint64_t decoded_ = 0;
  std::uint64_t next_ = 0;
};

// A first-format patch, streamed from its file through the decoder
// (`patch_size`: the file's size, 0 when it is not known), to `sink`.
IoResult<std::uint64_t> apply_format1_stream(PositionedSource& old_data, PatchDecoder& decoder,
                                             std::uint64_t patch_size, ByteSink& sink, const CompareSink* compare,
                                             std::uint64_t max_output, Control* control) {
  if (control == nullptr) return apply_patch(old_data, decoder, sink, max_output);
  if (compare != nullptr) {
    // A verification's total is the new file's size.
    control->begin(kVerifyApply, compare->expected_size());
    return apply_patch(old_data, decoder, sink, max_output, control);
  }
  // A patch's progress is counted in new bytes, whose total the patch
  // file's size and the share of it read so far estimate.
  control->begin(kPatchApply, patch_size);
  EstimatingSource source(decoder, patch_size, *control);
  BD_ASSIGN(const std::uint64_t produced, apply_patch(old_data, source, sink, max_output, control));
  control->estimate(produced);
  return produced;
}

// The header of a first-format patch that opens with one (`start`: its
// first bytes, kHeader1MaxFrame or all of them), nullopt for one without.
IoResult<std::optional<Format1Header>> format1_header(ByteSpan start) {
  if (!has_format1_header(start.first(std::min(start.size(), kFormatProbeSize)))) return std::optional<Format1Header>();
  const auto header = decode_format1_header(start);
  if (!header) return IoError(IoErrorKind::InvalidData);
  return header;
}

// As apply_format1_stream; a patch with a header is refused when the old
// data is not the one it names (before any other failure is told), and
// fails as damaged when what it rebuilds is not the new data it names (for
// a verification, when it matches the new file at all). The old data is
// hashed beside the application, the new data as it is made; with
// `old_first`, for a patch still arriving, before the rest of it is read,
// so that a wrong old file is refused without waiting for the whole patch.
IoResult<> apply_format1(PositionedSource& old_data, PatchDecoder& decoder, std::uint64_t patch_size,
                         const std::optional<Format1Header>& header, ByteSink& sink, const CompareSink* compare,
                         std::uint64_t max_output, Control* control, bool old_first) {
  if (!header) {
    // The new data is handed on by a thread of its own all the same.
    HashingSink handing(&sink, std::nullopt);
    BD_TRY(apply_format1_stream(old_data, decoder, patch_size, handing, compare, max_output, control));
    return handing.finish();
  }
  if (header->new_size > max_output) return output_too_large(max_output);
  if (header->old_size != old_data.size()) return wrong_old_file();
  BackgroundHash old_hash(old_data, control, header->digests);
  if (old_first) {
    BD_ASSIGN(const Sha256Digest digest, old_hash.get());
    if (digest != header->old_hash) return wrong_old_file();
  }
  HashingSink hashing(&sink, header->digests);
  IoResult<std::uint64_t> applied =
      apply_format1_stream(old_data, decoder, patch_size, hashing, compare, max_output, control);
  if (applied) {
    IoResult<> handed_on = hashing.finish();
    if (!handed_on) applied = std::move(handed_on).error();
  }
  auto digest = old_hash.get();
  if (digest && *digest != header->old_hash) return wrong_old_file();
  BD_TRY(std::move(applied));
  if (!digest) return std::move(digest).error();
  if ((compare == nullptr || compare->matches()) &&
      (hashing.size() != header->new_size || hashing.digest() != header->new_hash)) {
    return IoError(IoErrorKind::InvalidData);
  }
  return ok();
}

// A failed read or write of a file is the system's, and names the file; so
// is a file that changed. Anything else the stream or the compressed data
// made, apart from the size cap, a wrong old file and a stop from outside,
// is marked corrupt.
IoError classify(IoError error) {
  if (!error.path().empty()) return error;
  const Fault fault = error.fault();
  const bool content = error.kind() != IoErrorKind::Os && fault != Fault::OutOfMemory && fault != Fault::Aborted &&
                       fault != Fault::TooLarge && fault != Fault::WrongOldFile && fault != Fault::Changed;
  if (content) return std::move(error).as_corrupt();
  return error;
}

// The first bytes of a patch: kHeader1MaxFrame of them, or all there are.
struct PatchStart {
  std::uint8_t bytes[kHeader1MaxFrame] = {};
  std::size_t length = 0;
  ByteSpan span() const { return {bytes, length}; }
  bool second() const { return length >= kFormatProbeSize && is_format2(span().first(kFormatProbeSize)); }
};

// The application of an open patch: `patch_file` with `patch_size` bytes
// read at offsets, or, when `piped` holds its first bytes, read once from
// its current position on. The new data goes to `sink`.
IoResult<> apply_opened(PositionedSource& old_data, FileHandle patch_file, std::uint64_t patch_size,
                        const PatchStart& start, bool piped, ByteSink& sink, const CompareSink* compare,
                        std::uint64_t max_output, Control* control, const MemoryCheck& memory) {
  if (start.second()) {
    // A second-format patch's streams are read at their offsets: a piped
    // one is read whole into memory first.
    ByteBuffer whole;
    std::unique_ptr<PositionedSource> patch;
    if (piped) {
      BD_TRY(AppendSink(whole).write_all(start.span()));
      BD_ASSIGN(ByteBuffer rest, read_all(patch_file, control));
      BD_TRY(AppendSink(whole).write_all(rest.bytes()));
      patch.reset(new (std::nothrow) BytesAt(whole.bytes()));
      if (!patch) return IoError(IoErrorKind::OutOfMemory);
    } else {
      BD_ASSIGN(patch, FileReader::open(patch_file, "", patch_size));
    }
    std::uint32_t payload_size = 0;
    BD_ASSIGN(const Format2Header header, read_format2_header_unchecked(*patch, payload_size));
    // The check over the patch's bytes runs beside the application, whose
    // output stays staged until both are done; a patch that fails it is
    // damaged, whatever else the application met.
    Format2Check check(*patch, payload_size, control);
    IoResult<> applied = [&]() -> IoResult<> {
      if (header.extra_prefix && header.old_size == old_data.size() && old_data.in_memory() == nullptr) {
        // The extra bytes' frame refers to the old data, read whole for it.
        const std::uint64_t need = saturated_sum(kApplyMemory, old_data.size());
        if (!memory.limit.allows(need)) return memory_limit_error(memory.work, need, memory.limit);
      }
      if (poll(control)) return aborted();
      return apply_format2(old_data, *patch, header, sink, compare, max_output, control);
    }();
    BD_TRY(check.get());
    return applied;
  }
  BD_ASSIGN(const std::optional<Format1Header> header,
            format1_header(start.length >= kFormatProbeSize ? start.span() : ByteSpan()));
  auto decoder = piped ? create_decoder(std::move(patch_file), start.span()) : create_decoder(std::move(patch_file));
  if (!decoder) return std::move(decoder).error();
  // Heard between the reads of the patch file too, where a stream gives
  // no output for a while (frames without content, skippable frames).
  decoder->watch(control);
  if (poll(control)) return aborted();
  return apply_format1(old_data, *decoder, patch_size, header, sink, compare, max_output, control, piped);
}  // the decoder closes the patch file here

// The errors of an application, for the caller: a wrong old file is told
// about the old file, which the caller names; anything else not already
// about a file is about the patch.
IoResult<> named(IoResult<> applied, std::string_view patch_name) {
  if (applied) return applied;
  IoError error = classify(std::move(applied).error());
  if (error.fault() == Fault::WrongOldFile) return error;
  return std::move(error).about(patch_name);
}

// Reads the first bytes of a descriptor read once.
IoResult<> read_start(const FileHandle& patch, PatchStart& start) {
  while (start.length < kHeader1MaxFrame) {
    BD_ASSIGN(std::size_t got, read_some(patch, MutableByteSpan(start.bytes + start.length,
                                                                      kHeader1MaxFrame - start.length)));
    if (got == 0) break;
    start.length += got;
  }
  return ok();
}

// Patches `old_path` into `new_path`, the patch applied by `apply` to the
// old file's reader and the staged output's sink.
template <class Apply>
IoResult<> patch_into(std::string_view old_path, std::string_view new_path, const PatchOptions& options,
                      Apply&& apply) {
  const PathBase& base = options.base;
  // The new path's directory is held from here on.
  BD_ASSIGN(OutputTarget target, about(OutputTarget::resolve(new_path, base), new_path));
  BD_TRY(target.check());
  Control* control = options.control;

  BD_ASSIGN(FileHandle old_file, about(open_input(old_path, false, base), old_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  const MemoryCheck memory{effective_memory_limit(options.memory_limit, options.memory_sources),
                           "patch " + std::string(old_path)};
  if (!memory.limit.allows(kApplyMemory)) {
    return memory_limit_error(memory.work, kApplyMemory, memory.limit).about(old_path);
  }
  BD_ASSIGN(std::unique_ptr<FileReader> old_data, about(FileReader::open(old_file, std::string(old_path), old_stamp.size, kOldWindow), old_path));

  // The new data goes to a staged file as it is made, which is moved into
  // place only once the patch has been applied whole and checked, so that
  // a patch that fails never touches the target.
  BD_ASSIGN(StagedOutput output, about(StagedOutput::create(target, "/dev/shm", base), new_path));
  NamedSink sink(output.writer(), std::string(new_path));
  BD_TRY(naming_old_file(apply(*old_data, sink, memory), old_path));
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  if (control != nullptr) {
    BD_ASSIGN(const std::uint64_t written, about(output.writer().file_size(), new_path));
    control->begin(kPatchWrite, written);
    BD_TRY(about(output.writer().flush(), new_path));
    control->advance(written);
  }
  BD_TRY(about(output.move_into_place(target, control, options.mode), new_path));
  if (control != nullptr) control->complete();
  return ok();
}

}  // namespace

IoResult<> apply_patch_bytes(ByteSpan old_data, ByteSpan patch, ByteBuffer& output, std::uint64_t max_output,
                             Control* control) {
  BytesAt old(old_data);
  AppendSink sink(output);
  IoResult<> applied;
  if (patch.size() >= kFormatProbeSize && is_format2(patch.first(kFormatProbeSize))) {
    BytesAt file(patch);
    auto header = read_format2_header(file, control);
    applied = header ? apply_format2(old, file, *header, sink, nullptr, max_output, control)
                     : IoResult<>(std::move(header).error());
  } else {
    auto header = format1_header(patch.first(std::min(patch.size(), kHeader1MaxFrame)));
    if (!header) return classify(std::move(header).error());
    BD_ASSIGN(PatchDecoder decoder, create_decoder(patch));
    decoder.watch(control);
    if (poll(control)) return aborted();
    applied = apply_format1(old, decoder, patch.size(), *header, sink, nullptr, max_output, control, false);
  }
  if (!applied) return classify(std::move(applied).error());
  if (control != nullptr) control->complete();
  return ok();
}

IoResult<> naming_old_file(IoResult<> result, std::string_view old_path) {
  if (!result && result.error().fault() == Fault::WrongOldFile) return std::move(result).error().about(old_path);
  return result;
}

IoResult<> apply_patch_file(PositionedSource& old_data, std::string_view patch_path, ByteSink& sink,
                            const CompareSink* compare, std::uint64_t max_output, Control* control,
                            const PathBase& base, const MemoryCheck& memory) {
  // A directory opens, and its read fails as the read of a directory does.
  BD_ASSIGN(FileHandle patch_file, about(open_input(patch_path, /*allow_directory=*/true, base), patch_path));
  BD_ASSIGN(FileStamp stamp, about(stamp_of(patch_file), patch_path));
  // The decoder owns the patch file; a second descriptor of it tells at the
  // end whether it changed.
  BD_ASSIGN(FileHandle probe, about(duplicate(patch_file), patch_path));
  // The first bytes tell the format.
  PatchStart start;
  if (stamp.size >= kFormatProbeSize) {
    start.length = static_cast<std::size_t>(std::min<std::uint64_t>(stamp.size, kHeader1MaxFrame));
    BD_TRY(read_exact_at(patch_file, patch_path, 0, MutableByteSpan(start.bytes, start.length)));
  }
  BD_TRY(named(apply_opened(old_data, std::move(patch_file), stamp.size, start, false, sink, compare, max_output,
                            control, memory),
               patch_path));
  // The patch file is closed now, so an output may replace it.
  if (control != nullptr) control->complete();
  return check_unchanged(probe, patch_path, stamp);
}

IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const PatchOptions& options) {
  BD_TRY(expect_present(old_path, "Old file not found: ", options.base));
  BD_TRY(expect_present(patch_path, "Patch file not found: ", options.base));
  return patch_into(old_path, new_path, options, [&](PositionedSource& old_data, ByteSink& sink, const MemoryCheck& memory) -> IoResult<> {
    return apply_patch_file(old_data, patch_path, sink, nullptr, options.max_output_size, options.control,
                            options.base, memory);
  });
}

IoResult<> patch_descriptor(std::string_view old_path, std::string_view new_path, FileHandle patch,
                            std::string_view patch_name, const PatchOptions& options) {
  BD_TRY(expect_present(old_path, "Old file not found: ", options.base));
  return patch_into(old_path, new_path, options, [&](PositionedSource& old_data, ByteSink& sink, const MemoryCheck& memory) -> IoResult<> {
    PatchStart start;
    BD_TRY(about(read_start(patch, start), patch_name));
    BD_TRY(named(apply_opened(old_data, std::move(patch), 0, start, true, sink, nullptr, options.max_output_size,
                              options.control, memory),
                 patch_name));
    if (options.control != nullptr) options.control->complete();
    return IoResult<>();
  });
}

}  // namespace bindelta
