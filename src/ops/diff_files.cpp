#include "ops/diff_files.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/memory.h"
#include "diff/diff_bytes.h"
#include "io/container.h"
#include "io/file.h"
#include "io/output.h"
#include "ops/file_queries.h"

namespace bindelta {

namespace {

// Lets go of the new file's pages as the reading leaves them behind, so
// that the new file does not stay whole in memory beside the suffix array.
// Pages read again come back from the file.
class ReleaseBehind final : public ScanProgress {
 public:
  explicit ReleaseBehind(FileMap& map) : map_(map) {}
  void passed(std::size_t pos) override {
    // Pages before the last release point were let go already, unless read
    // again since; going back a little picks those up.
    const std::size_t from = std::min(pos, released_) > kLookBack ? std::min(pos, released_) - kLookBack : 0;
    map_.release(from, pos - from);
    released_ = pos;
  }

 private:
  static constexpr std::size_t kLookBack = std::size_t{8} << 20;
  FileMap& map_;
  std::size_t released_ = 0;
};

// The search reads the old data at random, so it works on a copy in memory
// that huge pages can back (far fewer TLB misses than the file's own pages),
// and the map is released. Without the memory for that the map serves.
struct OldData {
  LargeBlock copy;
  ByteSpan bytes;
};

// The copy goes in pieces between which a stopped `control` ends it (the
// map then stays).
OldData take_old_data(std::optional<FileMap>& map, const Control* control) {
  const ByteSpan mapped = map->bytes();
  if (mapped.empty()) return {{}, mapped};
  LargeBlock copy = LargeBlock::allocate(mapped.size());
  if (!copy) return {{}, mapped};
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  auto* to = static_cast<std::uint8_t*>(copy.data());
  for (std::size_t done = 0; done < mapped.size();) {
    if (stopped(control)) return {{}, mapped};
    const std::size_t piece = std::min(kPiece, mapped.size() - done);
    std::memcpy(to + done, mapped.data() + done, piece);
    done += piece;
  }
  map.reset();
  const ByteSpan bytes(static_cast<const std::uint8_t*>(copy.data()), mapped.size());
  return {std::move(copy), bytes};
}

}  // namespace

static_assert(kDiffIndex == kIndexPhase && kDiffSearch == kSearchPhase);
static_assert(kMinDiffLevel == kMinLevel && kMaxDiffLevel == kMaxLevel);

IoResult<> diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffOptions& options) {
  Control* control = options.control;
  BD_TRY(expect_present(old_path, "Old file not found: "));
  BD_TRY(expect_present(new_path, "New file not found: "));

  // Both inputs are opened before either is mapped, as the steps go; each
  // descriptor is closed as soon as its map exists.
  std::optional<FileMap> old_map;
  std::optional<FileMap> new_map;
  {
    BD_ASSIGN(FileHandle old_file, open_read(old_path));
    BD_ASSIGN(FileHandle new_file, open_read(new_path));
    BD_ASSIGN(old_map, map_file(old_file));
    BD_ASSIGN(new_map, map_file(new_file));
  }

  // Released in reverse: the encoder, then the staged output, which removes
  // its file unless it was moved into place.
  BD_ASSIGN(StagedOutput output, StagedOutput::create(patch_path));
  BD_ASSIGN(PatchEncoder encoder,
            create_encoder(output.writer(), EncoderOptions{options.level, options.checksum, control}));
  const OldData old_data = take_old_data(old_map, control);
  if (stopped(control)) return aborted();
  ReleaseBehind release(*new_map);
  BD_TRY(diff_bytes(old_data.bytes, new_map->bytes(), encoder, &release, control));
  BD_TRY(finish_encoder(std::move(encoder)));
  if (control == nullptr) return output.move_into_place(patch_path);

  // Writing: the finished patch going to its place, counted in its bytes
  // (a copy when the target is on another file system, else one rename).
  BD_TRY(output.writer().flush());
  BD_ASSIGN(FileMetadata patch, query_metadata(output.path()));
  control->begin(kDiffWrite, patch.size);
  if (control->poll()) return aborted();
  BD_TRY(output.move_into_place(patch_path, control));
  control->complete();
  return ok();
}

}  // namespace bindelta
