// Part of the induced sort (see induced_level.h): the order of the LMS
// suffixes from the names of their substrings, by prefix doubling or by
// sorting the string of names as a level of its own.
#pragma once

#include <algorithm>
#include <array>
#include <utility>

#include "diff/induced_level.h"

namespace bindelta::induced {
namespace {

template <class Char, class Index>
bool Level<Char, Index>::sort_reduced(Index count) {
  // Slot count + p / 2 belongs to LMS position p: LMS positions are at least
  // two apart, so the slots differ, and all lie in sa[count .. n). It holds
  // p's name, and the length of p's substring before that when the classes
  // are found by comparing; the slots of other positions stay empty.
  if (!clear(sa_ + count, sa_ + n_)) return false;
  // The classes of equal substrings, as the ranks (in sorted order) of their
  // first members, with `count` itself marked as well.
  Bits class_starts;
  Index classes = 0;
  if (classes_marked_) {
    class_starts = std::move(class_marks_);
    classes = count_classes(class_starts, count);
  } else {
    classes = compare_classes(count, class_starts);
    if (classes < 0) return false;
  }
  class_starts.set(static_cast<std::size_t>(count));

  // Order the LMS suffixes: by their names when those are all different;
  // by doubling when most are, since then only the few classes with more
  // than one member need sorting; otherwise by sorting the string of names
  // the same way as this level, recursively. The name of position p goes
  // into its slot: its substring's class for the recursion, its own rank
  // (from which the doubling takes both its order and its classes)
  // otherwise.
  const bool by_doubling = classes >= count - count / kDoublingDivisor;
  // In parts on the team, each starting from the class its first entry
  // is in.
  in_word_parts(static_cast<std::size_t>(count), [&](std::size_t, std::size_t from, std::size_t to) {
    auto name = static_cast<Index>(class_starts.last_set_up_to(from));
    for (std::size_t i = from; i < to; ++i) {
      if (i % kCheckEntries == 0 && halted()) return;
      if (i + kPrefetchDistance < to) prefetch_for_write(&sa_[count + sa_[i + kPrefetchDistance] / 2]);
      if (class_starts.get(i)) name = static_cast<Index>(i);
      sa_[count + sa_[i] / 2] = by_doubling ? static_cast<Index>(i) : name;
    }
  });
  if (halted()) return false;
  Index* reduced = sa_ + n_ - count;
  // The names move up to the end of the array, in order.
  compact<true>(sa_ + count, static_cast<std::size_t>(n_ - count), [](Index v) { return v != kEmpty; });
  if (classes == count || by_doubling) {
    // The rank of every suffix of the reduced string is at hand: put each
    // LMS position straight at its rank.
    if (classes < count) sort_by_doubling(reduced, count, class_starts);
    if (halted()) return false;
    Index j = 0;
    for_each_lms([&](Index p) {
      if (j + static_cast<Index>(kPrefetchDistance) < count) {
        prefetch_for_write(&sa_[reduced[j + static_cast<Index>(kPrefetchDistance)]]);
      }
      sa_[reduced[j++]] = p;
    });
    return !halted();
  }
  if (halted()) return false;
  Level<Index, Index> next(reduced, count, count, &class_starts, sa_, sa_ + count,
                           static_cast<std::size_t>(n_ - 2 * count), team_, control_);
  if (!next.sort()) return false;

  // Turn the reduced suffix array back into LMS positions.
  {
    Index j = 0;
    for_each_lms([&](Index p) { reduced[j++] = p; });
  }
  in_word_parts(static_cast<std::size_t>(count), [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i % kCheckEntries == 0 && halted()) return;
      if (i + kPrefetchDistance < to) prefetch(&reduced[sa_[i + kPrefetchDistance]]);
      sa_[i] = reduced[sa_[i]];
    }
  });
  return !halted();
}

// Sorts the suffixes of the string of LMS substrings: given each one's rank
// among the substrings in ranks[0 .. count) and the starts of the classes of
// equal substrings, leaves each one's rank among the suffixes in ranks,
// using sa[0 .. count) as work space.
//
// Prefix doubling: a group is a run of entries whose suffixes are known to
// agree on their first h names, and its number is the index of its last
// entry, so numbers order like the groups. Each pass sorts every group of
// more than one member by the number of the suffix h names further on,
// splits it where that number changes and doubles h. On one thread, numbers
// written during a pass may be read by later groups of the same pass: they
// only refine the order the old ones gave. With a team, a pass runs in
// parts, each of whole groups, that read the numbers from a copy made when
// the pass began, so that no part reads what another writes. A run of
// finished entries is kept as one marker, minus its length, and skipped in
// one step.
template <class Char, class Index>
void Level<Char, Index>::sort_by_doubling(Index* ranks, Index count, const Bits& class_starts) {
  Index* order = sa_;     // entry -> suffix, or a finished-run marker
  Index* group = ranks;   // suffix -> its group's number
  const auto alone = [&](Index k) {
    return class_starts.get(static_cast<std::size_t>(k)) && class_starts.get(static_cast<std::size_t>(k) + 1);
  };
  const auto size = static_cast<std::size_t>(count);
  // A class of one is finished from the start, and its member's rank is
  // already its number; only the other classes need their entries and
  // numbers set.
  in_word_parts(size, [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t j = from; j < to; ++j) {
      if (j + kPrefetchDistance < to) prefetch_for_write(&order[ranks[j + kPrefetchDistance]]);
      const Index rank = ranks[j];
      if (!alone(rank)) order[rank] = static_cast<Index>(j);
    }
  });
  // Entry k's group ends before the first class that starts after k; the
  // bit at `count` is set.
  in_word_parts(size, [&](std::size_t, std::size_t from, std::size_t to) {
    auto end = static_cast<Index>(class_starts.first_set_from(to)) - 1;
    for (auto k = static_cast<Index>(to) - 1; k >= static_cast<Index>(from); --k) {
      if (alone(k)) {
        order[k] = -1;
      } else {
        group[order[k]] = end;
      }
      if (class_starts.get(static_cast<std::size_t>(k))) end = k - 1;
    }
  });
  if (halted()) return;

  // One pass over the entries from .. to - 1, which begin where a group or
  // a finished entry does, with the numbers read from `numbers`; whether a
  // group was left with more than one member.
  const auto pass = [&](Index h, const Index* numbers, Index from, Index to) {
    bool unfinished = false;
    Index run_start = -1;  // first entry of the finished run being passed
    for (Index k = from; k < to;) {
      if (static_cast<std::size_t>(k - from) % kCheckEntries == 0 && halted()) return false;
      if (k + static_cast<Index>(kPrefetchDistance) < to) {
        const Index ahead = order[k + static_cast<Index>(kPrefetchDistance)];
        if (ahead >= 0) prefetch(&numbers[ahead + h]);
      }
      const Index v = order[k];
      if (v < 0) {
        if (run_start < 0) run_start = k;
        k -= v;
        continue;
      }
      if (run_start >= 0) {
        order[run_start] = run_start - k;
        run_start = -1;
      }
      unfinished = true;
      const Index last = group[v];
      const auto key = [&](Index suffix) { return numbers[suffix + h]; };
      if (last - k < static_cast<Index>(kSmallGroup)) {
        // Small groups, nearly all of them, sort their keys and suffixes as
        // pairs, so that each key is read once.
        std::pair<Index, Index> pairs[kSmallGroup];
        const Index members = last - k + 1;
        for (Index t = 0; t < members; ++t) pairs[t] = {key(order[k + t]), order[k + t]};
        std::sort(pairs, pairs + members);
        for (Index first = 0; first < members;) {
          Index end = first + 1;
          while (end < members && pairs[end].first == pairs[first].first) ++end;
          for (Index t = first; t < end; ++t) {
            order[k + t] = pairs[t].second;
            group[pairs[t].second] = k + end - 1;
          }
          if (end == first + 1) order[k + first] = -1;
          first = end;
        }
        k = last + 1;
        continue;
      }
      std::sort(order + k, order + last + 1, [&](Index a, Index b) { return key(a) < key(b); });
      // Mark where the key changes, then number the parts; a part of one
      // member is finished.
      for (Index t = last; t > k; --t) {
        if (key(order[t]) != key(order[t - 1])) order[t] = ~order[t];
      }
      for (Index first = k; first <= last;) {
        Index end = first + 1;
        while (end <= last && order[end] >= 0) ++end;
        for (Index t = first; t < end; ++t) {
          const Index suffix = t == first && order[t] < 0 ? ~order[t] : order[t];
          order[t] = suffix;
          group[suffix] = end - 1;
        }
        if (end == first + 1) order[first] = -1;
        if (end <= last) order[end] = ~order[end];
        first = end;
      }
      k = last + 1;
    }
    // A run may have been skipped past `to`; the part after it passes the
    // rest.
    if (run_start >= 0) order[run_start] = run_start - to;
    return unfinished;
  };

  // The copy for a team: in the free middle of the array, or in the
  // level's spare room; without either, one thread.
  Index* copy = nullptr;
  if (team_ != nullptr && size >= kTeamMinimum) {
    if (n_ - 2 * count >= count) {
      copy = sa_ + count;
    } else if (spare_len_ >= size) {
      copy = spare_;
    }
  }
  // The first entry at or after t where a part can begin: a finished one,
  // or the first of a group.
  const auto part_start = [&](Index t) {
    if (t >= count || order[t] < 0) return std::min(t, count);
    if (t == 0 || order[t - 1] < 0 || group[order[t - 1]] == t - 1) return t;
    return group[order[t]] + 1;
  };
  for (Index h = 1;; h *= 2) {
    bool unfinished = false;
    if (copy == nullptr) {
      unfinished = pass(h, group, 0, count);
    } else {
      in_word_parts(size, [&](std::size_t, std::size_t from, std::size_t to) {
        std::copy(group + from, group + to, copy + from);
      });
      const std::size_t parts = std::min<std::size_t>(team_->size() * kPartsPerMember, kMaxNamingParts);
      std::array<Index, kMaxNamingParts + 1> starts{};
      for (std::size_t k = 1; k < parts; ++k) starts[k] = part_start(static_cast<Index>(size * k / parts));
      starts[parts] = count;
      std::array<bool, kMaxNamingParts> part_unfinished{};
      team_->run(parts, [&](std::size_t k) { part_unfinished[k] = pass(h, copy, starts[k], starts[k + 1]); });
      for (std::size_t k = 0; k < parts; ++k) unfinished |= part_unfinished[k];
    }
    if (!unfinished || poll(control_)) break;
  }
}

}  // namespace
}  // namespace bindelta::induced
