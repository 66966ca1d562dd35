/*
 * Turns the separate streams of one patch back into a single sequential stream: for each entry a
 * control block, then its diff bytes, then its extra bytes. The reader's calls drive everything: a
 * read hands out what is left of the current part, moves on when that part is used up, and decodes
 * the next entry's lengths only when the extra bytes have run out. Each stream sits behind a lane
 * that hides whether its bytes are in memory or pulled through a buffer. Lanes do not guard
 * against overreading in every case, so lengths are checked against what a lane has left before
 * bytes are taken.
 */
#include "patch/stream_join.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace bindelta {

namespace {

IoError invalid() { return IoError(IoErrorKind::InvalidData); }

// Buffers of the streams read from sources: the varint streams are read a
// byte at a time, the byte streams mostly straight into the caller's span.
constexpr std::size_t kLaneBuffer = std::size_t{16} << 10;

}  // namespace

// Lanes over memory have everything at hand from the start: unpulled and capacity stay 0 and
// source stays null, so no path may reach the source.
StreamJoin::StreamJoin(DiffCoding coding, const std::array<ByteSpan, kFormat2Streams>& streams) : coding_(coding) {
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    lanes_[s].data = streams[s].data();
    lanes_[s].len = streams[s].size();
  }
}

IoResult<std::unique_ptr<StreamJoin>> StreamJoin::over(DiffCoding coding,
                                                       const std::array<ByteSource*, kFormat2Streams>& sources,
                                                       const std::array<std::uint64_t, kFormat2Streams>& sizes) {
  std::unique_ptr<StreamJoin> join(new (std::nothrow) StreamJoin(coding));
  if (!join) return IoError(IoErrorKind::OutOfMemory);
  for (std::size_t s = 0; s < kFormat2Streams; ++s) {
    Lane& lane = join->lanes_[s];
    lane.source = sources[s];
    lane.unpulled = sizes[s];
    // A stream shorter than the usual buffer gets one of just its size, so 100 bytes cost 100. An
    // empty stream gets none, and its remaining() is 0 from the start.
    lane.capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kLaneBuffer, sizes[s]));
    if (lane.capacity == 0) continue;
    lane.storage.reset(new (std::nothrow) std::uint8_t[lane.capacity]);
    if (!lane.storage) return IoError(IoErrorKind::OutOfMemory);
    lane.data = lane.storage.get();
  }
  return join;
}

// Overwrites the buffer from its beginning, so callers come here only once pos has reached len. A
// source may give less than asked; unpulled falls by what really came.
IoResult<> StreamJoin::Lane::refill() {
  if (unpulled == 0) return invalid();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, unpulled));
  BD_ASSIGN(std::size_t got, source->read(MutableByteSpan(storage.get(), want)));
  if (got == 0) return invalid();
  pos = 0;
  len = got;
  unpulled -= got;
  return ok();
}

// Seven bits a byte, lowest first, the high bit meaning more follow: AC 02 gives 44 + (2 << 7) =
// 300.
IoResult<std::optional<std::uint64_t>> StreamJoin::Lane::varint() {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (pos == len) {
      if (unpulled == 0) return std::optional<std::uint64_t>();
      BD_TRY(refill());
    }
    const std::uint8_t byte = data[pos++];
    // The tenth byte has room for bit 63 alone, so anything above 1 would overflow or run on.
    if (shift == 63 && byte > 1) return std::optional<std::uint64_t>();
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return std::optional<std::uint64_t>(value);
  }
  return std::optional<std::uint64_t>();
}

// The caller must have checked remaining() first: a lane over memory has no source to fall back
// on.
IoResult<> StreamJoin::Lane::take(MutableByteSpan dst) {
  std::size_t done = 0;
  while (done < dst.size()) {
    if (pos == len) {
      // A long read goes past the buffer, straight from the source.
      if (dst.size() - done >= capacity) {
        // Capped at unpulled so that the source is never asked for bytes beyond its stated size.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size() - done, unpulled));
        BD_ASSIGN(std::size_t got, source->read(dst.subspan(done, want)));
        if (got == 0) return invalid();
        unpulled -= got;
        done += got;
        continue;
      }
      BD_TRY(refill());
    }
    const std::size_t n = std::min(dst.size() - done, len - pos);
    std::memcpy(dst.data() + done, data + pos, n);
    pos += n;
    done += n;
  }
  return ok();
}

IoResult<> StreamJoin::next_entry() {
  Lane& lengths = lanes_[kDiffLens];
  if (!guarded_) {
    ControlBlock guard{};
    if (lengths.remaining() < guard.size()) return invalid();
    BD_TRY(lengths.take(guard));
    if (guard != kFormat2Guard) return invalid();
    guarded_ = true;
  }
  // Entries have no count of their own: the end is where the diff lengths run out.
  if (lengths.remaining() == 0) {
    // The end: every other stream must be used up as well.
    for (std::size_t s = kExtraLens; s < kFormat2Streams; ++s) {
      if (lanes_[s].remaining() != 0) return invalid();
    }
    // A run pair may span entries, so one still partly unused is only known to be wrong here.
    if (zeros_left_ != 0 || literals_left_ != 0) return invalid();
    part_ = Part::kEnd;
    return ok();
  }
  BD_ASSIGN(const auto diff_len, lengths.varint());
  BD_ASSIGN(const auto extra_len, lanes_[kExtraLens].varint());
  BD_ASSIGN(const auto seek, lanes_[kSeeks].varint());
  if (!diff_len || !extra_len || !seek) return invalid();
  // The extra length is checked before the control block goes out. The diff length cannot be,
  // since under run coding it also counts zeros that no stream stores.
  if (*diff_len > INT64_MAX || *extra_len > lanes_[kExtraBytes].remaining()) return invalid();
  block_ = encode_control(ControlEntry{static_cast<std::int64_t>(*diff_len), static_cast<std::int64_t>(*extra_len),
                                       unzigzag(*seek)});
  block_at_ = 0;
  left_ = *diff_len;
  extra_len_ = *extra_len;
  part_ = Part::kControl;
  return ok();
}

// Called with left_ and dst both non-empty, so a success returns at least one byte. With a pair of
// 5 zeros and 3 literals and 6 bytes wanted, it writes five zeros and one literal, and the 2
// literals left serve the next call, even in a later entry.
IoResult<std::size_t> StreamJoin::read_diff(MutableByteSpan dst) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
  Lane& bytes = lanes_[kDiffBytes];
  if (coding_ == DiffCoding::kDiffRaw) {
    if (want > bytes.remaining()) return invalid();
    BD_TRY(bytes.take(dst.first(want)));
    left_ -= want;
    return want;
  }
  std::size_t done = 0;
  while (done < want) {
    if (zeros_left_ == 0 && literals_left_ == 0) {
      Lane& runs = lanes_[kDiffRuns];
      BD_ASSIGN(const auto zeros, runs.varint());
      BD_ASSIGN(const auto literals, runs.varint());
      if (!zeros || !literals || (*zeros == 0 && *literals == 0)) return invalid();
      // Checked for the whole pair at once, so the takes below stay within the diff bytes however
      // the run is split.
      if (*literals > bytes.remaining()) return invalid();
      zeros_left_ = *zeros;
      literals_left_ = *literals;
    }
    if (zeros_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, zeros_left_));
      std::memset(dst.data() + done, 0, n);
      zeros_left_ -= n;
      done += n;
    } else {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, literals_left_));
      BD_TRY(bytes.take(dst.subspan(done, n)));
      literals_left_ -= n;
      done += n;
    }
  }
  left_ -= done;
  return done;
}

// May return less than asked, as one call never crosses from one part into the next; 0 for a
// non-empty dst means the end.
IoResult<std::size_t> StreamJoin::read(MutableByteSpan dst) {
  while (!dst.empty()) {
    switch (part_) {
      case Part::kEnd:
        return std::size_t{0};
      case Part::kControl:
        if (block_at_ < block_.size()) {
          const std::size_t n = std::min(dst.size(), block_.size() - block_at_);
          std::memcpy(dst.data(), block_.data() + block_at_, n);
          block_at_ += n;
          return n;
        }
        part_ = Part::kDiff;
        continue;
      case Part::kDiff:
        if (left_ == 0) {
          part_ = Part::kExtra;
          left_ = extra_len_;
          continue;
        }
        return read_diff(dst);
      case Part::kExtra: {
        // An entry with both lengths 0 passes straight through to here after its control block.
        if (left_ == 0) {
          BD_TRY(next_entry());
          continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), left_));
        BD_TRY(lanes_[kExtraBytes].take(dst.first(n)));
        left_ -= n;
        return n;
      }
    }
  }
  return std::size_t{0};
}

}  // namespace bindelta
