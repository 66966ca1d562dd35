#include "ops/patch_files.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/byte_buffer.h"
#include "common/patch_header1.h"
#include "io/container.h"
#include "io/file.h"
#include "io/format2_file.h"
#include "io/memory_limit.h"
#include "io/output.h"
#include "ops/file_queries.h"
#include "ops/format2.h"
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

// Writes in pieces a control can stop between; the bytes in the file are
// the same as from one write.
constexpr std::size_t kWatchedWrite = std::size_t{8} << 20;

IoResult<> write_watched(OutputWriter& writer, ByteSpan data, Control& control) {
  control.begin(kPatchWrite, data.size());
  for (std::size_t done = 0; done < data.size();) {
    if (control.poll()) return aborted();
    const std::size_t piece = std::min(kWatchedWrite, data.size() - done);
    BD_TRY(writer.write_all(data.subspan(done, piece)));
    done += piece;
    control.advance(done);
  }
  return ok();
}

// A first-format patch, streamed from its file through the decoder.
IoResult<> apply_format1_stream(ByteSpan old_data, PatchDecoder& decoder, std::uint64_t patch_size,
                                ByteBuffer* output, ByteSpan expected, bool* matches, std::uint64_t max_output,
                                Control* control) {
  if (output != nullptr) {
    // A patch's progress is counted in new bytes, whose total the patch
    // file's size and the share of it read so far estimate.
    if (control == nullptr) return apply_patch(old_data, decoder, *output, max_output);
    control->begin(kPatchApply, patch_size);
    EstimatingSource source(decoder, patch_size, *control);
    BD_TRY(apply_patch(old_data, source, *output, max_output, control));
    control->estimate(output->size());
    return ok();
  }
  // A verification's total is the new file's size.
  if (control != nullptr) control->begin(kVerifyApply, expected.size());
  BD_ASSIGN(*matches, patch_matches(old_data, decoder, expected, max_output, control));
  return ok();
}

// The header of a first-format patch that opens with one (`start`: its
// first bytes, kHeader1MaxFrame or all of them), nullopt for one without.
IoResult<std::optional<Format1Header>> format1_header(ByteSpan start) {
  if (!has_format1_header(start.first(std::min(start.size(), kFormatProbeSize)))) return std::optional<Format1Header>();
  const auto header = decode_format1_header(start);
  if (!header) return IoError(IoErrorKind::InvalidData);
  return header;
}

// The SHA-256 of some bytes, taken on a thread of its own while the caller
// goes on (on the caller's thread at get() when no thread can be had).
class BackgroundHash {
 public:
  explicit BackgroundHash(ByteSpan data) : data_(data) {
    try {
      thread_ = std::thread([this] { digest_ = sha256(data_); });
    } catch (const std::system_error&) {
    }
  }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;
  ~BackgroundHash() {
    if (thread_.joinable()) thread_.join();
  }
  const Sha256Digest& get() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!done_) {
      digest_ = sha256(data_);
    }
    done_ = true;
    return digest_;
  }

 private:
  ByteSpan data_;
  Sha256Digest digest_{};
  bool done_ = false;
  std::thread thread_;
};

// As apply_format1_stream; a patch with a header is refused when the old
// data is not the one it names, before any of what it rebuilds is handed
// on, and fails as damaged when what it rebuilds is not the new data it
// names. The old data (and a verification's expected data) is hashed while
// the stream is applied.
IoResult<> apply_format1(ByteSpan old_data, PatchDecoder& decoder, std::uint64_t patch_size,
                         const std::optional<Format1Header>& header, ByteBuffer* output, ByteSpan expected,
                         bool* matches, std::uint64_t max_output, Control* control) {
  if (!header) return apply_format1_stream(old_data, decoder, patch_size, output, expected, matches, max_output, control);
  if (header->new_size > max_output) return output_too_large(max_output);
  if (header->old_size != old_data.size()) return wrong_old_file();
  BackgroundHash old_hash(old_data);
  std::optional<BackgroundHash> expected_hash;
  if (output == nullptr && expected.size() == header->new_size) expected_hash.emplace(expected);
  const std::size_t before = output != nullptr ? output->size() : 0;
  IoResult<> applied = apply_format1_stream(old_data, decoder, patch_size, output, expected, matches, max_output,
                                            control);
  if (old_hash.get() != header->old_hash) return wrong_old_file();
  BD_TRY(std::move(applied));
  if (output != nullptr) {
    const ByteSpan rebuilt = output->bytes().subspan(before);
    if (rebuilt.size() != header->new_size || sha256(rebuilt) != header->new_hash) {
      return IoError(IoErrorKind::InvalidData);
    }
  } else if (*matches && (!expected_hash || expected_hash->get() != header->new_hash)) {
    // What the stream rebuilt is not what the header names.
    return IoError(IoErrorKind::InvalidData);
  }
  return ok();
}

// A failed read of a file is the system's; anything else the stream or the
// compressed data made, apart from the size cap, a wrong old file and a
// stop from outside, is marked corrupt.
IoError classify(IoError error) {
  const Fault fault = error.fault();
  const bool content = error.kind() != IoErrorKind::Os && fault != Fault::OutOfMemory && fault != Fault::Aborted &&
                       fault != Fault::TooLarge && fault != Fault::WrongOldFile;
  if (content) return std::move(error).as_corrupt();
  return error;
}

}  // namespace

IoResult<> apply_patch_bytes(ByteSpan old_data, ByteSpan patch, ByteBuffer& output, std::uint64_t max_output,
                             Control* control) {
  IoResult<> applied;
  if (patch.size() >= kFormatProbeSize && is_format2(patch.first(kFormatProbeSize))) {
    applied = apply_format2(old_data, patch, &output, {}, nullptr, max_output, control);
  } else {
    auto header = format1_header(patch.first(std::min(patch.size(), kHeader1MaxFrame)));
    if (!header) return classify(std::move(header).error());
    BD_ASSIGN(PatchDecoder decoder, create_decoder(patch));
    decoder.watch(control);
    if (poll(control)) return aborted();
    applied = apply_format1(old_data, decoder, patch.size(), *header, &output, {}, nullptr, max_output, control);
  }
  if (!applied) return classify(std::move(applied).error());
  if (control != nullptr) control->complete();
  return ok();
}

IoResult<> naming_old_file(IoResult<> result, std::string_view old_path) {
  if (!result && result.error().fault() == Fault::WrongOldFile) return std::move(result).error().about(old_path);
  return result;
}

IoResult<> apply_patch_file(ByteSpan old_data, std::string_view patch_path, ByteBuffer* output,
                            ByteSpan expected, bool* matches, std::uint64_t max_output, Control* control,
                            const PathBase& base, const MemoryCheck& memory) {
  // A directory opens, and its read fails as the read of a directory does.
  BD_ASSIGN(FileHandle patch_file, about(open_input(patch_path, /*allow_directory=*/true, base), patch_path));
  BD_ASSIGN(FileStamp stamp, about(stamp_of(patch_file), patch_path));
  // The decoder owns the patch file; a second descriptor of it tells at the
  // end whether it changed.
  BD_ASSIGN(FileHandle probe, about(duplicate(patch_file), patch_path));
  // The first bytes tell the format. A second-format patch is read whole
  // and checked end to end before anything is rebuilt.
  bool second = false;
  std::optional<Format1Header> header1;
  if (stamp.size >= kFormatProbeSize) {
    std::uint8_t first[kHeader1MaxFrame] = {};
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(stamp.size, kHeader1MaxFrame));
    BD_TRY(read_exact_at(patch_file, patch_path, 0, MutableByteSpan(first, length)));
    second = is_format2(ByteSpan(first, kFormatProbeSize));
    if (!second) {
      auto header = format1_header(ByteSpan(first, length));
      if (!header) return classify(std::move(header).error()).about(patch_path);
      header1 = *header;
    }
  }
  IoResult<> applied;
  if (second) {
    BD_ASSIGN(ByteBuffer whole, about(read_all(patch_file, control), patch_path));
    patch_file = FileHandle();
    // A header that does not read is left to the applier to report.
    if (const auto header = read_format2_header(whole.bytes())) {
      std::uint64_t need = saturated_sum(old_data.size(), whole.size());
      need = saturated_sum(saturated_sum(need, expected.size()), header->new_size);
      if (!memory.limit.allows(need)) return memory_limit_error(memory.work, need, memory.limit).about(patch_path);
    }
    applied = poll(control) ? IoResult<>(aborted())
                            : apply_format2(old_data, whole.bytes(), output, expected, matches, max_output, control);
  } else {
    BD_ASSIGN(PatchDecoder decoder, about(create_decoder(std::move(patch_file)), patch_path));
    // Heard between the reads of the patch file too, where a stream gives
    // no output for a while (frames without content, skippable frames).
    decoder.watch(control);
    if (poll(control)) return aborted();
    applied = apply_format1(old_data, decoder, stamp.size, header1, output, expected, matches, max_output, control);
  }  // the decoder closes the patch file here
  // The patch file is closed now, so an output may replace it.
  if (applied && control != nullptr) control->complete();
  if (!applied) {
    IoError error = classify(std::move(applied).error());
    // A wrong old file is told about the old file, which the caller names.
    if (error.fault() == Fault::WrongOldFile) return error;
    return std::move(error).about(patch_path);
  }
  return check_unchanged(probe, patch_path, stamp);
}

IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const PatchOptions& options) {
  const PathBase& base = options.base;
  BD_TRY(expect_present(old_path, "Old file not found: ", base));
  BD_TRY(expect_present(patch_path, "Patch file not found: ", base));
  // The new path's directory is held from here on.
  BD_ASSIGN(OutputTarget target, about(OutputTarget::resolve(new_path, base), new_path));
  BD_TRY(target.check());
  Control* control = options.control;

  BD_ASSIGN(FileHandle old_file, about(open_input(old_path, false, base), old_path));
  BD_ASSIGN(FileStamp old_stamp, about(stamp_of(old_file), old_path));
  const MemoryCheck memory{effective_memory_limit(options.memory_limit, options.memory_sources),
                           "patch " + std::string(old_path)};
  if (!memory.limit.allows(old_stamp.size)) {
    return memory_limit_error(memory.work, old_stamp.size, memory.limit).about(old_path);
  }
  BD_ASSIGN(FileBlock old_data, read_file_block(old_file, old_path, old_stamp.size, control));

  // The whole new file is built in memory before anything is written, so a
  // patch that fails to apply never produces output on disk.
  ByteBuffer new_data;
  BD_TRY(naming_old_file(apply_patch_file(old_data.bytes(), patch_path, &new_data, {}, nullptr, options.max_output_size,
                                control, base, memory),
               old_path));
  BD_TRY(check_unchanged(old_file, old_path, old_stamp));
  // A first-format patch tells its new size only once it is rebuilt; what
  // passes the limit is not staged, which would take as much again where
  // the staging directory is in memory.
  if (const std::uint64_t need = saturated_sum(old_stamp.size, new_data.size()); !memory.limit.allows(need)) {
    return memory_limit_error(memory.work, need, memory.limit).about(patch_path);
  }

  BD_ASSIGN(StagedOutput output, about(StagedOutput::create(target, "/dev/shm", base), new_path));
  if (control == nullptr) {
    BD_TRY(about(output.writer().write_all(new_data.bytes()), new_path));
    return about(output.move_into_place(target, nullptr, options.mode), new_path);
  }
  BD_TRY(about(write_watched(output.writer(), new_data.bytes(), *control), new_path));
  BD_TRY(about(output.move_into_place(target, control, options.mode), new_path));
  control->complete();
  return ok();
}

}  // namespace bindelta
