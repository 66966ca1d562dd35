#include "ops/patch_files.h"

#include <algorithm>
#include <optional>

#include "common/byte_buffer.h"
#include "io/container.h"
#include "io/file.h"
#include "io/output.h"
#include "ops/file_queries.h"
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

}  // namespace

IoResult<> patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const PatchOptions& options) {
  BD_TRY(expect_present(old_path, "Old file not found: "));
  BD_TRY(expect_present(patch_path, "Patch file not found: "));
  Control* control = options.control;

  std::optional<FileMap> old_map;
  {
    BD_ASSIGN(FileHandle old_file, open_read(old_path));
    BD_ASSIGN(old_map, map_file(old_file));
  }

  // The whole new file is built in memory before anything is written, so a
  // patch that fails to apply never produces output on disk.
  ByteBuffer new_data;
  {
    BD_ASSIGN(FileHandle patch_file, open_read(patch_path));
    BD_ASSIGN(PatchDecoder decoder, create_decoder(std::move(patch_file)));
    if (control == nullptr) {
      BD_TRY(apply_patch(old_map->bytes(), decoder, new_data));
    } else {
      BD_ASSIGN(FileMetadata patch, query_metadata(patch_path));
      control->begin(kPatchApply, patch.size);
      EstimatingSource source(decoder, patch.size, *control);
      BD_TRY(apply_patch(old_map->bytes(), source, new_data, control));
      control->estimate(new_data.size());
      control->complete();
    }
  }  // the decoder closes the patch file here, so new_path may name it

  BD_ASSIGN(StagedOutput output, StagedOutput::create(new_path));
  if (control == nullptr) {
    BD_TRY(output.writer().write_all(new_data.bytes()));
    return output.move_into_place(new_path);
  }
  BD_TRY(write_watched(output.writer(), new_data.bytes(), *control));
  BD_TRY(output.move_into_place(new_path, control));
  control->complete();
  return ok();
}

}  // namespace bindelta
