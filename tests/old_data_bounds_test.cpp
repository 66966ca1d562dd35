// The applier never reads outside the old data, whatever the stream claims:
// the old data sits right before a page that cannot be touched, so any read
// past its end would kill the test instead of going unnoticed.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/byte_buffer.h"
#include "diff/diff_bytes.h"
#include "patch/apply_patch.h"
#include "support/random.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using namespace testing_support;

// A copy of some bytes that ends exactly where an inaccessible page begins.
class GuardedBytes {
 public:
  explicit GuardedBytes(ByteSpan bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (bytes.size() + page - 1) / page;
    length_ = (pages + 1) * page;
    void* base = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(base);
    std::uint8_t* guard = base_ + pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { ::munmap(base_, length_); }

  ByteSpan span() const { return {data_, size_}; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// How much old data a well-formed stream needs: the furthest old position
// any entry's range check looks at.
std::uint64_t old_bytes_needed(const Bytes& stream) {
  std::uint64_t old_pos = 0;
  std::uint64_t needed = 0;
  for (std::size_t at = 0; at < stream.size();) {
    const std::uint64_t diff_len = get_u64(stream, at);
    const std::uint64_t extra_len = get_u64(stream, at + 8);
    const std::uint64_t seek = get_u64(stream, at + 16);
    needed = std::max(needed, old_pos + diff_len);
    const std::uint64_t magnitude = seek & ~(std::uint64_t{1} << 63);
    old_pos = (seek >> 63) != 0 ? old_pos + diff_len - magnitude : old_pos + diff_len + magnitude;
    at += 24 + diff_len + extra_len;
  }
  return needed;
}

TEST(OldDataBounds, EveryShorterOldFileFailsWithoutReadingPastIt) {
  // Old data with repeats, and new data made of its pieces in another order
  // with a few changes, so the diff runs reach all over the old data.
  Rng rng(11);
  const Bytes old_data = random_bytes(rng, 6000, 16);
  Bytes new_data(old_data.begin() + 3000, old_data.end());
  new_data.insert(new_data.end(), old_data.begin(), old_data.begin() + 3000);
  for (std::size_t i = 0; i < new_data.size(); i += 97) new_data[i] ^= 0x40;
  VectorSink sink;
  ASSERT_TRUE(diff_bytes(old_data, new_data, sink));
  const Bytes stream = sink.stream();
  const std::uint64_t needed = old_bytes_needed(stream);
  ASSERT_GT(needed, old_data.size() / 2);

  // Cut below what the stream needs, the old data fails the range check;
  // from there on the bytes the stream reads are all there and the same.
  for (std::size_t length = 0; length <= old_data.size(); ++length) {
    GuardedBytes old_view(ByteSpan(old_data).first(length));
    MemorySource source(stream);
    ByteBuffer output;
    auto result = apply_patch(old_view.span(), source, output);
    if (length >= needed) {
      ASSERT_TRUE(result) << length << ": " << result.error().text();
      ASSERT_EQ(Bytes(output.data(), output.data() + output.size()), new_data);
    } else {
      ASSERT_FALSE(result) << "old data of " << length << " bytes was enough";
      ASSERT_EQ(result.error().text(), "unexpected end of file") << length;
    }
  }
}

TEST(OldDataBounds, HandMadeRangesAtTheEdge) {
  struct Case {
    const char* name;
    std::size_t old_size;
    std::uint64_t diff_len;
    std::uint64_t seek_stored;  // sign-magnitude
    std::uint64_t second_diff_len;
    const char* error;  // nullptr: success
  };
  const std::uint64_t kNegative = std::uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"diff run ending at the last old byte", 4096, 4096, 0, 0, nullptr},
      {"diff run one byte past the end", 4096, 4097, 0, 0, "unexpected end of file"},
      {"seek to the end, then an empty diff run", 100, 0, 100, 0, nullptr},
      {"seek one past the end, then an empty diff run", 100, 0, 101, 0, "unexpected end of file"},
      {"seek far past the end, then one byte", 100, 0, (std::uint64_t{1} << 62), 1, "unexpected end of file"},
      {"seek back before the start", 100, 10, kNegative | 11, 0, "invalid data"},
      {"empty old data, one byte", 0, 1, 0, 0, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes old_data(c.old_size, 0x33);
    GuardedBytes old_view(old_data);
    Bytes stream;
    put_u64(stream, c.diff_len);
    put_u64(stream, 0);
    put_u64(stream, c.seek_stored);
    stream.insert(stream.end(), static_cast<std::size_t>(c.diff_len), 1);
    put_u64(stream, c.second_diff_len);
    put_u64(stream, 0);
    put_u64(stream, 0);
    stream.insert(stream.end(), static_cast<std::size_t>(c.second_diff_len), 1);
    MemorySource source(stream);
    ByteBuffer output;
    auto result = apply_patch(old_view.span(), source, output);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace bindelta
