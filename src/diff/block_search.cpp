#include "diff/block_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "common/patch_stream.h"
#include "common/platform.h"
#include "common/work_team.h"
#include "diff/block_table.h"
#include "diff/segment_search.h"

namespace bindelta {

IoResult<> MemoryInput::read_at(std::uint64_t offset, MutableByteSpan dst) {
  if (offset > data_.size() || dst.size() > data_.size() - offset) return IoError(IoErrorKind::UnexpectedEof);
  if (!dst.empty()) std::memcpy(dst.data(), data_.data() + offset, dst.size());
  return ok();
}

namespace {

// The hashing reads the old file this many bytes at a time on each thread.
constexpr std::uint64_t kHashRead = std::uint64_t{2} << 20;

constexpr std::uint64_t kHashBuffers = kMaxBlockSearchThreads * (kHashRead + kHashRead / kMinSearchBlock * 8);
constexpr std::uint64_t kSearchBuffers =
    kMaxBlockSearchThreads * kSegmentSearchBytes + 2 * kSegmentsPerRound * kFragment + kHeld;
// The hashing's buffers are let go before the walk's are made.
static_assert(kHashBuffers <= kBlockSearchBuffers && kSearchBuffers <= kBlockSearchBuffers);

class BlockSearch {
 public:
  BlockSearch(PositionedInput& old_input, PositionedInput& new_input, std::uint64_t block, ByteSink& sink,
              Control* control, unsigned threads)
      : shared_{old_input, new_input, old_input.size(), new_input.size(), block, hash_power(kMul, block / 8), table_},
        sink_(sink), control_(control), threads_(threads) {}

  IoResult<> run() {
    const std::uint64_t blocks = shared_.old_size / shared_.block;
    const std::uint64_t segments = (shared_.new_size + kSegment - 1) / kSegment;
    const std::uint64_t pieces = (blocks + kHashRead / shared_.block - 1) / (kHashRead / shared_.block);
    const auto threads = static_cast<unsigned>(std::clamp<std::uint64_t>(std::max(segments, pieces), 1, threads_));
    std::optional<WorkTeam> team;
    if (!without_bad_alloc([&] { team.emplace(threads); })) return IoError(IoErrorKind::OutOfMemory);
    BD_TRY(hash_old(*team));
    if (control_ != nullptr) control_->begin(kBlockMatchPhase, shared_.new_size);
    BD_TRY(search_new(*team, segments));
    if (control_ != nullptr) control_->complete();
    return ok();
  }

 private:
  // One thread's share of a round: blocks [first, first + count) read and
  // hashed.
  struct HashPiece {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::unique_ptr<std::uint64_t[]> hashes;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    IoResult<> read;
  };

  void hash_piece(HashPiece& piece) {
    const std::uint64_t block = shared_.block;
    piece.read = shared_.old_input.read_at(piece.first * block, {piece.bytes.get(), piece.count * block});
    if (!piece.read) return;
    for (std::uint64_t i = 0; i < piece.count; ++i) piece.hashes[i] = block_hash(&piece.bytes[i * block], block);
  }

  // Reads the old file once and puts every whole block in the table: in
  // rounds, each thread of the team reading and hashing a piece, then this
  // thread inserting the pieces in their order (so that the table, and the
  // patch, are the same however many threads ran).
  IoResult<> hash_old(WorkTeam& team) {
    if (control_ != nullptr) control_->begin(kBlockHashPhase, shared_.old_size);
    const std::uint64_t block = shared_.block;
    const std::uint64_t blocks = shared_.old_size / block;
    if (!table_.make(blocks)) return IoError(IoErrorKind::OutOfMemory);
    const std::uint64_t per_piece = kHashRead / block;
    const unsigned threads = team.size();
    HashPiece pieces[kMaxBlockSearchThreads];
    for (unsigned t = 0; t < threads; ++t) {
      pieces[t].bytes = try_make_array<std::uint8_t>(kHashRead);
      pieces[t].hashes = try_make_array<std::uint64_t>(per_piece);
      if (pieces[t].bytes == nullptr || pieces[t].hashes == nullptr) return IoError(IoErrorKind::OutOfMemory);
    }
    for (std::uint64_t first = 0; first < blocks; first += per_piece * threads) {
      std::size_t used = 0;
      for (; used < threads && first + used * per_piece < blocks; ++used) {
        pieces[used].first = first + used * per_piece;
        pieces[used].count = std::min(per_piece, blocks - pieces[used].first);
      }
      team.run(used, [&](std::size_t t) { hash_piece(pieces[t]); });
      for (std::size_t t = 0; t < used; ++t) {
        HashPiece& piece = pieces[t];
        if (!piece.read) return std::move(piece.read).error();
        // Their slots fetched a batch ahead of the inserts.
        for (std::uint64_t batch = 0; batch < piece.count; batch += kAhead) {
          const std::uint64_t m = std::min(kAhead, piece.count - batch);
          for (std::uint64_t i = 0; i < m; ++i) {
            prefetch_for_write(table_.at(probe_of(piece.hashes[batch + i], table_.slots()).slot));
          }
          for (std::uint64_t i = 0; i < m; ++i) table_.insert(piece.hashes[batch + i], piece.first + batch + i);
          // The first inserts take the table's pages from the system, which
          // may have to gather each huge page first: the progress moves
          // with every batch.
          if (control_ != nullptr) {
            control_->advance((piece.first + batch + m) * block);
            if (control_->poll()) return aborted();
          }
        }
      }
    }
    if (control_ != nullptr) control_->complete();
    return ok();
  }

  // Walks the new file in segments of kSegment bytes, in rounds of
  // kSegmentsPerRound: the team searches one round's segments while this
  // thread, between taking segments of its own, writes the round before's
  // streams in their order, each entry's seek joined to the next segment's.
  IoResult<> search_new(WorkTeam& team, std::uint64_t segments) {
    std::vector<std::unique_ptr<SegmentSearch>> searchers;
    std::vector<SegmentSearch*> idle;
    Fragment rounds[2][kSegmentsPerRound];
    if (!without_bad_alloc([&] {
          for (unsigned t = 0; t < team.size(); ++t) {
            searchers.push_back(SegmentSearch::make(shared_));
            if (searchers.back() == nullptr) throw std::bad_alloc();
          }
          idle.reserve(searchers.size());
          for (auto& searcher : searchers) idle.push_back(searcher.get());
        })) {
      return IoError(IoErrorKind::OutOfMemory);
    }
    const std::size_t per_round = std::min<std::uint64_t>(kSegmentsPerRound, segments);
    for (std::size_t set = 0; set < (segments > per_round ? 2 : 1); ++set) {
      for (std::size_t k = 0; k < per_round; ++k) {
        rounds[set][k].bytes = try_make_array<std::uint8_t>(kFragment);
        if (rounds[set][k].bytes == nullptr) return IoError(IoErrorKind::OutOfMemory);
      }
    }
    if (segments != 0) {
      held_ = try_make_array<std::uint8_t>(kHeld);
      if (held_ == nullptr) return IoError(IoErrorKind::OutOfMemory);
    }
    std::mutex idle_mutex;
    std::uint64_t previous_first = 0;
    std::size_t previous_count = 0;
    for (std::uint64_t first = 0, round = 0;; ++round) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(per_round, segments - first));
      Fragment* set = rounds[round % 2];
      const auto part = [&, first, set](std::size_t k) {
        SegmentSearch* searcher;
        {
          std::lock_guard<std::mutex> lock(idle_mutex);
          searcher = idle.back();
          idle.pop_back();
        }
        if (stopped(control_)) {
          set[k].error = aborted();
        } else {
          const std::uint64_t start = (first + k) * kSegment;
          searcher->search(start, std::min(shared_.new_size, start + kSegment), set[k]);
        }
        std::lock_guard<std::mutex> lock(idle_mutex);
        idle.push_back(searcher);
      };
      if (count != 0) team.start(count, part);
      IoResult<> written = previous_count != 0 ? write_round(rounds[(round + 1) % 2], previous_first, previous_count)
                                               : ok();
      if (count != 0) team.finish();
      BD_TRY(std::move(written));
      if (count == 0) break;
      previous_first = first;
      previous_count = count;
      first += count;
    }
    if (segments != 0) BD_TRY(write_held(0));
    return ok();
  }

  // Writes the streams of segments [first, first + count) from `set`; the
  // last entry of each waits in held_ for the next segment's first old
  // position.
  IoResult<> write_round(Fragment* set, std::uint64_t first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      Fragment& fragment = set[k];
      if (fragment.error) return std::move(*fragment.error);
      std::uint64_t from = 0;
      if (first + k != 0) {
        BD_ASSIGN(from, join(fragment));
      }
      if (from != kTakenWhole) {
        BD_TRY(sink_.write_all({fragment.bytes.get() + from, fragment.last - from}));
        held_entry_ = fragment.last_entry;
        held_end_old_ = fragment.end_old;
        held_size_ = fragment.size - fragment.last - kControlEntrySize;
        std::memcpy(held_.get(), &fragment.bytes[fragment.last + kControlEntrySize], held_size_);
      }
      if (control_ != nullptr) {
        control_->advance(std::min(shared_.new_size, (first + k + 1) * kSegment));
        if (control_->poll()) return aborted();
      }
    }
    return ok();
  }

  static constexpr std::uint64_t kTakenWhole = UINT64_MAX;

  // Joins the entry held back to `fragment`'s first entry. Where the held
  // entry's diff run goes on in the first one's (no extra run between, the
  // same old position), or the first one's extra run in the held one's (the
  // first one has no diff run), the two are written as one, so that a seam
  // costs nothing: while the one entry's bytes fit in held_, it stays held
  // (a fragment of one entry is then taken whole: kTakenWhole). Otherwise
  // the held entry is written, seeking to the fragment's first old position.
  // Returns where the fragment's bytes still to write begin.
  IoResult<std::uint64_t> join(const Fragment& fragment) {
    const std::int64_t gap =
        static_cast<std::int64_t>(fragment.first_old) - static_cast<std::int64_t>(held_end_old_);
    const ControlEntry& held = held_entry_;
    const ControlEntry& next = fragment.first_entry;
    ControlEntry one{};
    const bool diff_goes_on = held.extra_len == 0 && gap == 0;
    if (diff_goes_on) {
      one = {held.diff_len + next.diff_len, next.extra_len, next.seek};
    } else if (next.diff_len == 0) {
      one = {held.diff_len, held.extra_len + next.extra_len, next.seek + gap};
    } else {
      BD_TRY(write_held(gap));
      return 0;
    }
    const auto next_bytes = static_cast<std::uint64_t>(next.diff_len + next.extra_len);
    if (held_size_ + next_bytes > kHeld) {
      BD_TRY(write_held(gap));
      return 0;
    }
    if (fragment.last == 0) {
      // Its one entry joins the held one; the old position after the diff
      // run moves only with a diff run that goes on.
      std::memcpy(&held_[held_size_], &fragment.bytes[kControlEntrySize], next_bytes);
      held_size_ += next_bytes;
      held_entry_ = one;
      if (diff_goes_on) held_end_old_ = fragment.end_old;
      return kTakenWhole;
    }
    BD_TRY(sink_.write_all(encode_control(one)));
    BD_TRY(sink_.write_all({held_.get(), held_size_}));
    return kControlEntrySize;
  }

  // Writes the entry held back, seeking by `seek` after it.
  IoResult<> write_held(std::int64_t seek) {
    held_entry_.seek = seek;
    BD_TRY(sink_.write_all(encode_control(held_entry_)));
    return sink_.write_all({held_.get(), held_size_});
  }

  BlockTable table_;
  SearchShared shared_;
  ByteSink& sink_;
  Control* control_;
  unsigned threads_;
  // The last entry of the last segment written, its bytes after the control
  // block, and the old position after it.
  ControlEntry held_entry_{};
  std::unique_ptr<std::uint8_t[]> held_;
  std::uint64_t held_size_ = 0;
  std::uint64_t held_end_old_ = 0;
};

}  // namespace

std::uint64_t block_search_bytes(std::uint64_t old_size, std::uint64_t block) {
  const std::uint64_t blocks = old_size / block;
  if (blocks > kMaxBlocks) return UINT64_MAX;
  return saturated_sum(std::max<std::uint64_t>(1, blocks * kSlotsPerBlock) * 8, kBlockSearchBuffers);
}

std::optional<std::uint64_t> block_size_for(std::uint64_t old_size, std::uint64_t budget) {
  for (std::uint64_t block = kMinSearchBlock; block <= kMaxSearchBlock; block *= 2) {
    const std::uint64_t need = block_search_bytes(old_size, block);
    if (need != UINT64_MAX && need <= budget) return block;
  }
  return std::nullopt;
}

IoResult<> block_search_diff(PositionedInput& old_input, PositionedInput& new_input, std::uint64_t block,
                             ByteSink& sink, Control* control, unsigned threads) {
  if (!std::has_single_bit(block) || block < kMinSearchBlock || block > kMaxSearchBlock ||
      old_input.size() / block > kMaxBlocks) {
    return IoError(IoErrorKind::InvalidInput, "invalid block size");
  }
  auto search = std::unique_ptr<BlockSearch>();
  if (!without_bad_alloc([&] {
        if (threads == 0) threads = usable_cores();
        search = std::make_unique<BlockSearch>(old_input, new_input, block, sink, control,
                                               std::clamp(threads, 1u, kMaxBlockSearchThreads));
      })) {
    return IoError(IoErrorKind::OutOfMemory);
  }
  return search->run();
}

}  // namespace bindelta
