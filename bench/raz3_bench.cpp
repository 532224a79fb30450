// RAZ3 block I/O against plain pread/pwrite of the same file and offsets, and the cost of
// opening a full-size header. The image is 1 GiB (16,384 blocks), every block mapped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/raz3.h"

namespace {

using namespace MAVO::Zur;

constexpr uint32_t BLOCKS = 16384;  // 1 GiB of data

// The shared fixture: one temporary directory holding the filled image, plus both access orders
// and the block buffer. The destructor removes the file before the directory, because rmdir
// succeeds only on an empty one; an abort() skips the destructor and leaves both behind.
struct Image {
  std::string dir;
  std::string path;
  std::vector<uint32_t> order_seq;
  std::vector<uint32_t> order_rand;
  std::vector<unsigned char> buf = std::vector<unsigned char>(BLOCK_BYTES, 0x3C);

  Image() {
    MAVO::log.set_level(PELOR_LOG_WARN);
    const char* base = getenv("PELOR_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/raz3-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // storage, and templ then holds the real name.
    if (!mkdtemp(templ.data())) abort();
    dir = templ;
    path = dir + "/GUEST.IMG";
    unsigned char sig[RAZ3_SIGNATURE_LEN] = {1, 2, 3};
    if (MAVO::Raz3::create(path, BLOCKS, sig) != 0) abort();
    // Fill every block once so that reads find data and the file has its full length.
    MAVO::Raz3 r;
    if (r.open(path, MAVO::Raz3::MODE_READ_WRITE) != 0) abort();
    // Block b goes to slot b, which lets plain_io compute the offset of the same data from the
    // block number alone.
    for (uint32_t b = 0; b < BLOCKS; ++b)
      if (r.write_block(b, buf.data(), b, 1) != 0) abort();
    order_seq.resize(BLOCKS);
    std::iota(order_seq.begin(), order_seq.end(), 0u);
    order_rand = order_seq;
    // The fixed seed gives the same permutation in every run, and the RAZ3 and plain rows share
    // it.
    std::shuffle(order_rand.begin(), order_rand.end(), std::mt19937(42));
  }
  ~Image() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

// Built on first use and destroyed at normal exit. Callers fetch it before their timed loop, so
// filling 1 GiB is never measured.
Image& image() {
  static Image img;
  return img;
}

void raz3_io(benchmark::State& state, bool write, bool random) {
  Image& img = image();
  const auto& order = random ? img.order_rand : img.order_seq;
  MAVO::Raz3 r;
  if (r.open(img.path, write ? MAVO::Raz3::MODE_READ_WRITE : MAVO::Raz3::MODE_READ) != 0) abort();
  size_t i = 0;
  uint32_t slot, version;
  for (auto _ : state) {
    // The index wraps: iteration 16384 starts again at order[0]. Writes therefore always hit
    // blocks that the constructor has already mapped, never a first allocation.
    uint32_t b = order[i++ % BLOCKS];
    // Reads land in the same buffer that writes send. Its contents stay the same because every
    // block was filled from it.
    int rc = write ? r.write_block(b, img.buf.data(), b, 2) : r.read_block(b, img.buf.data(), slot, version);
    if (rc != 0) state.SkipWithError("block I/O failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BLOCK_BYTES);
}

void plain_io(benchmark::State& state, bool write, bool random) {
  Image& img = image();
  const auto& order = random ? img.order_rand : img.order_seq;
  int fd = open(img.path.c_str(), write ? O_RDWR : O_RDONLY);
  // There is no O_DIRECT or fsync here, so transfers go through the page cache and a write is
  // timed only until the kernel has accepted it.
  size_t i = 0;
  for (auto _ : state) {
    uint32_t b = order[i++ % BLOCKS];
    off_t off = static_cast<off_t>(raz3_slot_offset(b));
    ssize_t n = write ? pwrite(fd, img.buf.data(), BLOCK_BYTES, off) : pread(fd, img.buf.data(), BLOCK_BYTES, off);
    if (n != static_cast<ssize_t>(BLOCK_BYTES)) state.SkipWithError("plain I/O failed");
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BLOCK_BYTES);
}

void BM_Raz3ReadSeq(benchmark::State& s) { raz3_io(s, false, false); }
void BM_PreadSeq(benchmark::State& s) { plain_io(s, false, false); }
void BM_Raz3ReadRandom(benchmark::State& s) { raz3_io(s, false, true); }
void BM_PreadRandom(benchmark::State& s) { plain_io(s, false, true); }
void BM_Raz3WriteSeq(benchmark::State& s) { raz3_io(s, true, false); }
void BM_PwriteSeq(benchmark::State& s) { plain_io(s, true, false); }
void BM_Raz3WriteRandom(benchmark::State& s) { raz3_io(s, true, true); }
void BM_PwriteRandom(benchmark::State& s) { plain_io(s, true, true); }

// Opening maps the 32 MiB header and summarises all 4,194,304 map entries.
void BM_Raz3OpenFullHeader(benchmark::State& state) {
  Image& img = image();
  for (auto _ : state) {
    // Declared inside the loop so that each iteration opens afresh; constructing and destroying
    // the object is timed too.
    MAVO::Raz3 r;
    if (r.open(img.path, MAVO::Raz3::MODE_READ) != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r.highest_allocated());
  }
}

// Each RAZ3 row is registered just before its plain peer, so the two run and print next to each
// other.
BENCHMARK(BM_Raz3ReadSeq);
BENCHMARK(BM_PreadSeq);
BENCHMARK(BM_Raz3ReadRandom);
BENCHMARK(BM_PreadRandom);
BENCHMARK(BM_Raz3WriteSeq);
BENCHMARK(BM_PwriteSeq);
BENCHMARK(BM_Raz3WriteRandom);
BENCHMARK(BM_PwriteRandom);
BENCHMARK(BM_Raz3OpenFullHeader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
