/*
 * A plain differ and the applier that undoes it, joined by a stream of entries: a 24-byte header
 * of diff length, extra length and seek, then diff bytes to add to old bytes and extra bytes to
 * copy. reference_diff sorts the old data's suffixes once, has reference_find_match search them
 * for positions of the new data, and writes an entry when a match does enough better than the last
 * offset. Empty new data gives an empty stream.
 */
#include "support/reference.h"

#include <algorithm>
#include <cstring>

#include "support/streams.h"
#include "support/suffix_sort.h"

namespace bindelta::testing_support {

Applied reference_apply(ByteSpan old_data, ByteSpan stream) {
  Applied r;
  const std::uint64_t n = old_data.size();
  std::uint64_t old_pos = 0;
  std::size_t at = 0;
  auto fail = [&r](const char* text) {
    r.error = text;
    return r;
  };
  while (at < stream.size()) {
    if (stream.size() - at < 24) return fail("unexpected end of file");
    const std::uint64_t diff_len = get_u64(stream, at);
    const std::uint64_t extra_len = get_u64(stream, at + 8);
    const std::uint64_t stored_seek = get_u64(stream, at + 16);
    at += 24;
    // Checked first so that the sum in the next test cannot wrap.
    if (extra_len > UINT64_MAX - diff_len) return fail("invalid data");
    if (diff_len + extra_len > stream.size() - at) return fail("unexpected end of file");
    if (diff_len > UINT64_MAX - old_pos) return fail("invalid data");
    // A seek past the end of the old data is caught here, at the next entry, even one without diff
    // bytes; after the last entry it passes.
    if (old_pos + diff_len > n) return fail("unexpected end of file");
    for (std::uint64_t i = 0; i < diff_len; ++i) {
      r.output.push_back(static_cast<std::uint8_t>(stream[at + i] + old_data[old_pos + i]));
    }
    r.output.insert(r.output.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + diff_len),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + diff_len + extra_len));
    at += diff_len + extra_len;
    // Sign-magnitude seek. The base is at most the old length, so it and
    // the magnitude both fit in 63 bits and their difference cannot wrap.
    const std::uint64_t base = old_pos + diff_len;
    const std::uint64_t magnitude = stored_seek & ~(std::uint64_t{1} << 63);
    // The top bit means backwards: with a base of 12, a magnitude of 5 and the bit set, the
    // position becomes 7.
    if ((stored_seek >> 63) != 0) {
      if (magnitude > base) return fail("invalid data");
      old_pos = base - magnitude;
    } else {
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) - base) return fail("invalid data");
      old_pos = base + magnitude;
    }
  }
  r.ok = true;
  return r;
}

Match reference_find_match(std::span<const std::int64_t> sa, ByteSpan old_data, ByteSpan query) {
  const auto n = static_cast<std::int64_t>(old_data.size());
  const auto qlen = static_cast<std::int64_t>(query.size());
  const auto common = [&](std::int64_t p) {
    std::int64_t i = 0;
    while (p + i < n && i < qlen && old_data[static_cast<std::size_t>(p + i)] == query[static_cast<std::size_t>(i)]) ++i;
    return i;
  };
  std::int64_t b = 0;
  std::int64_t len = n + 1;
  // Only entries strictly inside the window are probed, and the probed one becomes its new first
  // or last. With 2 left, `mid` would be 0 and the window could stop shrinking.
  while (len >= 3) {
    const std::int64_t mid = (len - 1) / 2;
    const std::int64_t p = sa[static_cast<std::size_t>(b + mid)];
    const std::int64_t k = std::min(n - p, qlen);
    // A suffix that ends while still equal to the query counts as not less, and so does the empty
    // one.
    if (k > 0 && std::memcmp(old_data.data() + p, query.data(), static_cast<std::size_t>(k)) < 0) {
      b += mid;
      len -= mid;
    } else {
      len = mid + 1;
    }
  }
  const std::int64_t first = sa[static_cast<std::size_t>(b)];
  const std::int64_t last = sa[static_cast<std::size_t>(b + len - 1)];
  const std::int64_t x = common(first);
  const std::int64_t y = common(last);
  return x > y ? Match{first, x} : Match{last, y};
}

Bytes reference_diff(ByteSpan old_data, ByteSpan new_data) {
  const std::vector<std::int64_t> sa = suffix_sort(old_data);
  const auto n = static_cast<std::int64_t>(old_data.size());
  const auto m = static_cast<std::int64_t>(new_data.size());
  const auto old_at = [&](std::int64_t i) { return old_data[static_cast<std::size_t>(i)]; };
  const auto new_at = [&](std::int64_t i) { return new_data[static_cast<std::size_t>(i)]; };
  Bytes stream;
  std::int64_t scan = 0, pos = 0, len = 0;
  std::int64_t last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < m) {
    // Of the new bytes in [scan, scored), how many agree with the old data
    // under the last entry's offset.
    std::int64_t old_score = 0;
    scan += len;
    std::int64_t scored = scan;
    while (scan < m) {
      const Match match = reference_find_match(sa, old_data, new_data.subspan(static_cast<std::size_t>(scan)));
      pos = match.pos;
      len = match.len;
      for (; scored < scan + len; ++scored) {
        if (scored + last_offset < n && old_at(scored + last_offset) == new_at(scored)) ++old_score;
      }
      // Stop when the last offset does just as well, or when the match beats it by more than 8: 20
      // against 11 stops, 20 against 12 goes on. A length of 0 must not stop, or the outer loop
      // would repeat without moving `scan`.
      if ((len == old_score && len != 0) || len > old_score + 8) break;
      if (scan + last_offset < n && old_at(scan + last_offset) == new_at(scan)) --old_score;
      ++scan;
    }
    // The last offset already covers this match, so it is passed over without an entry. At the end
    // of the new data an entry is written anyway, for the bytes since `last_scan`.
    if (len == old_score && scan != m) continue;

    // Extend the last match forward and this one backward, each as far as
    // twice its agreeing bytes minus its length is largest (shortest on a
    // tie).
    std::int64_t fwd = 0;
    // Agreements of 1 1 0 1 1 0 0 score 1 2 1 2 3 2 1, so `fwd` becomes 5.
    for (std::int64_t i = 1, s = 0, best = 0; last_scan + i <= scan && last_pos + i <= n; ++i) {
      if (old_at(last_pos + i - 1) == new_at(last_scan + i - 1)) ++s;
      if (2 * s - i > 2 * best - fwd) best = s, fwd = i;
    }
    std::int64_t back = 0;
    if (scan < m) {
      for (std::int64_t i = 1, s = 0, best = 0; scan >= last_scan + i && pos >= i; ++i) {
        if (old_at(pos - i) == new_at(scan - i)) ++s;
        if (2 * s - i > 2 * best - back) best = s, back = i;
      }
    }
    // Where the two overlap, cut where the forward side gains most over the
    // backward side, on a 32-bit score that wraps.
    if (last_scan + fwd > scan - back) {
      const std::int64_t overlap = last_scan + fwd - (scan - back);
      std::int32_t s = 0, best = 0;
      std::int64_t cut = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (new_at(last_scan + fwd - overlap + i) == old_at(last_pos + fwd - overlap + i)) s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + 1);
        if (new_at(scan - back + i) == old_at(pos - back + i)) s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) - 1);
        if (s > best) best = s, cut = i + 1;
      }
      // The first `cut` bytes of the overlap stay with the forward side. With last_scan 0, fwd 10,
      // scan 12, back 5 and cut 2, the overlap is 3, fwd becomes 9 and back 3, and both meet at 9.
      fwd += cut - overlap;
      back -= cut;
    }

    const std::int64_t extra = (scan - back) - (last_scan + fwd);
    // Counted from the end of this entry's old bytes, the same base that reference_apply seeks
    // from.
    const std::int64_t seek = (pos - back) - (last_pos + fwd);
    Bytes payload;
    for (std::int64_t i = 0; i < fwd; ++i) payload.push_back(static_cast<std::uint8_t>(new_at(last_scan + i) - old_at(last_pos + i)));
    for (std::int64_t i = 0; i < extra; ++i) payload.push_back(new_at(last_scan + fwd + i));
    put_entry(stream, static_cast<std::uint64_t>(fwd), static_cast<std::uint64_t>(extra), seek, payload);
    // The next entry starts with the backward extension, so those bytes are written as its diff
    // bytes.
    last_scan = scan - back;
    last_pos = pos - back;
    last_offset = pos - scan;
  }
  return stream;
}

}  // namespace bindelta::testing_support
