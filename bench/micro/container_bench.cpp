// Throughput of the patch container: the encoder over an output writer, and
// the decoder over an open file, in MB/s of uncompressed bytes.
//
// Three kinds of content: "sparse" is what diff runs mostly look like (zero
// bytes with a few changed ones), "text" compresses well, "random" not at
// all.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/container.h"

namespace bindelta {
namespace {

// Builds patches from generated data and times both directions. Each benchmark takes a content
// kind and a chunk or read size, and makes its input before the timed loop. Encoding writes to the
// null device; decoding first encodes to a temporary file through the same helper, then reopens
// that file for every pass. Both rates count uncompressed bytes, so encode and decode figures
// compare directly.
constexpr std::size_t kDataSize = 16 << 20;

enum Kind { kSparse, kText, kRandom };

const char* kind_name(int kind) {
  switch (kind) {
    case kSparse: return "sparse";
    case kText: return "text";
    default: return "random";
  }
}

// The fixed seed gives the same bytes for a kind on every call, so encode and decode runs work on
// identical content.
std::vector<std::uint8_t> make_data(int kind) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(kDataSize);
  if (kind == kSparse) {
    // About one byte in a hundred takes a second draw, which may itself be zero; the rest stay
    // zero.
    for (auto& b : data) b = rng() % 100 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
  } else if (kind == kText) {
    static const char* kWords[] = {"old ", "new ", "patch ", "diff\n", "block ", "offset ", "0x1f "};
    std::size_t at = 0;
    while (at < data.size()) {
      const char* w = kWords[rng() % 7];
      while (*w && at < data.size()) data[at++] = static_cast<std::uint8_t>(*w++);
    }
  } else {
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  }
  return data;
}

// MB here means 10^6 bytes: ten iterations over 16 MiB count as 167.77 MB, which kIsRate then
// divides by the elapsed time.
void set_rate(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(bytes_per_iteration) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

IoResult<OutputWriter> writer_to(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::last_os_error();
  return OutputWriter::over(FileHandle(fd));
}

// Compresses `data` into `path`, handing it over `chunk` bytes at a time.
IoResult<> encode_to(const std::string& path, const std::vector<std::uint8_t>& data, std::size_t chunk) {
  BD_ASSIGN(OutputWriter writer, writer_to(path));
  BD_ASSIGN(PatchEncoder encoder, create_encoder(writer));
  ByteSpan rest(data);
  while (!rest.empty()) {
    // The last piece may be shorter. With 16 MiB of data, a chunk of 64 makes 262,144 writes and
    // one of 32768 makes 512.
    std::size_t n = std::min(chunk, rest.size());
    BD_TRY(encoder.write_all(rest.first(n)));
    rest = rest.subspan(n);
  }
  // The encoder was created over the writer, so it has to be finished before the writer is closed.
  // Returning the result of close lets a failure there reach the caller.
  BD_TRY(finish_encoder(std::move(encoder)));
  return writer.close();
}

void BM_Encode(benchmark::State& state) {
  const auto data = make_data(static_cast<int>(state.range(0)));
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  state.SetLabel(kind_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto r = encode_to("/dev/null", data, chunk);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  set_rate(state, data.size());
}

// A patch file of the given kind, removed at exit.
class EncodedFile {
 public:
  explicit EncodedFile(int kind) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/bindelta-bench-XXXXXX";
    // mkstemp replaces the X's in place, so the name is copied to path_ only afterwards.
    int fd = ::mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = templ;
    if (!encode_to(path_, make_data(kind), 32768)) throw std::runtime_error("encode failed");
  }
  ~EncodedFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_Decode(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const EncodedFile file(kind);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(1)));
  state.SetLabel(kind_name(kind));
  std::size_t total = 0;
  for (auto _ : state) {
    auto opened = open_read(file.path());
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    auto decoder = create_decoder(std::move(opened).value());
    if (!decoder) {
      state.SkipWithError(decoder.error().text().c_str());
      break;
    }
    // Reset per pass, so that after the loop it holds the bytes of one iteration, as set_rate
    // expects.
    total = 0;
    for (;;) {
      auto n = decoder->read(buffer);
      if (!n) {
        state.SkipWithError(n.error().text().c_str());
        break;
      }
      // A read of zero bytes marks the end of the patch.
      if (*n == 0) break;
      total += *n;
    }
  }
  set_rate(state, total);
}

// {kind, chunk or read size}
BENCHMARK(BM_Encode)
    ->ArgsProduct({{kSparse, kText, kRandom}, {64, 32768}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)
    ->ArgsProduct({{kSparse, kText, kRandom}, {64, 65536}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bindelta
