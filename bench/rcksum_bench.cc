// Seed scanning throughput of the rolling-checksum engine, against MD5 over
// the same data as a yardstick, and the memory of a prepared state.
//
// Runs once with fixed iterations; after the runs it prints the ratios
// scan / MD5 (aims: a seed that matches nothing at least 0.5, a seed equal to
// the target at least 0.8) and the prepared state's bytes per block (aim:
// at most 48).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/digest/digest.h"
#include "internal/rcksum/rcksum.h"
#include "internal/rcksum/seed_sink.h"
#include "tests/support/test_bytes.h"

namespace deltamend::rcksum {
namespace {

constexpr size_t kDataBytes = size_t{256} << 20;
constexpr int64_t kBlockSize = 2048;
constexpr int kIterations = 3;

const std::string& Target() {
  static const std::string* t = new std::string(testing::RandomBytes(kDataBytes, 1));
  return *t;
}

const std::string& Unrelated() {
  static const std::string* t = new std::string(testing::RandomBytes(kDataBytes, 2));
  return *t;
}

struct Shape {
  const char* name;
  int64_t seqMatches;
  int rsumBytes;
  uint64_t checksumBytes;
};

const Shape kShapes[] = {
    {"seq2_rsum2_cs4", 2, 2, 4},
    {"seq1_rsum4_cs16", 1, 4, 16},
};

// The target's block table as a control file would carry it, per shape.
struct Table {
  std::vector<RSum> rsums;
  std::vector<StrongChecksum> strong;
};

const Table& TableFor(const Shape& shape) {
  static std::map<std::string, Table>* tables = new std::map<std::string, Table>();
  auto it = tables->find(shape.name);
  if (it != tables->end()) return it->second;
  Table t;
  const std::string& target = Target();
  const auto* p = reinterpret_cast<const uint8_t*>(target.data());
  for (size_t off = 0; off < target.size(); off += kBlockSize) {
    std::span<const uint8_t> block(p + off, kBlockSize);
    RSum r = CalcRsumBlock(block);
    uint32_t v = uint32_t{r.A} << 16 | r.B;
    if (shape.rsumBytes < 4) v &= (uint32_t{1} << (8 * shape.rsumBytes)) - 1;
    t.rsums.push_back(RSum{static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)});
    StrongChecksum full = CalcChecksum(block, digest::kMD4);
    StrongChecksum s;
    std::memcpy(s.bytes, full.bytes, shape.checksumBytes);
    t.strong.push_back(s);
  }
  return tables->emplace(shape.name, std::move(t)).first->second;
}

// A working file on tmpfs when there is one, so the figures show the
// engine and not the disk.
class WorkFile {
 public:
  WorkFile() {
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = dir + "/rcksum-bench-XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd < 0) Panic("bench: cannot create a working file");
    file_ = File(fd, path_);
  }
  ~WorkFile() { unlink(path_.c_str()); }
  File* file() { return &file_; }

 private:
  std::string path_;
  File file_;
};

std::unique_ptr<RcksumState> StateFor(const Shape& shape, File* file) {
  const Table& t = TableFor(shape);
  auto made = RcksumState::New(static_cast<BlockID>(t.rsums.size()), kBlockSize, digest::kMD4,
                               shape.rsumBytes, shape.checksumBytes, shape.seqMatches);
  if (made.err) Panic(made.err.message());
  for (size_t i = 0; i < t.rsums.size(); i++) {
    made.value->AddTargetBlock(static_cast<BlockID>(i), t.rsums[i], t.strong[i]);
  }
  made.value->SetTargetFile(file);
  made.value->Prepare();
  return std::move(made.value);
}

// Throughput of each run in bytes per second, for the ratios at the end.
std::map<std::string, double>& Rates() {
  static std::map<std::string, double>* r = new std::map<std::string, double>();
  return *r;
}

void RecordRate(const std::string& name, double seconds, int64_t bytes) {
  Rates()[name] = static_cast<double>(bytes) / seconds;
}

void BM_MD5(benchmark::State& state) {
  const std::string& data = Target();
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    digest::Hasher h(digest::kMD5);
    h.Update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    uint8_t out[digest::kMaxSize];
    h.Final(out);
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  RecordRate("md5", seconds, state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_Scan(benchmark::State& state, const Shape& shape, bool identical) {
  const std::string& seed = identical ? Target() : Unrelated();
  WorkFile work;
  double seconds = 0;
  int64_t todo = 0;
  Stats stats;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh state each time: a scan fills and prunes the one it works on.
    auto rs = StateFor(shape, work.file());
    auto sink = rs->NewSeedSink(nullptr);
    MemoryReader r(seed);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto res = sink->ReadFrom(r);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (res.err) Panic(res.err.message());
    state.PauseTiming();
    todo = rs->BlocksTodo();
    stats = rs->GetStats();
    sink.reset();
    rs.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(seed.size()));
  state.counters["blocks_todo"] = static_cast<double>(todo);
  state.counters["bithash_hit"] = static_cast<double>(stats.BithashHit);
  state.counters["checksummed"] = static_cast<double>(stats.Checksummed);
  RecordRate(std::string(identical ? "identical/" : "nomatch/") + shape.name, seconds,
             state.iterations() * static_cast<int64_t>(seed.size()));
}

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap held by a prepared state for 1,048,576 blocks, per block (the
// working file aside).
void BM_PreparedStateMemory(benchmark::State& state, int64_t seqMatches) {
  constexpr BlockID kBlocks = 1 << 20;
  double perBlock = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto made = RcksumState::New(kBlocks, kBlockSize, digest::kMD4, 4, 16, seqMatches);
    if (made.err) Panic(made.err.message());
    uint64_t x = 12345;
    for (BlockID id = 0; id < kBlocks; id++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      StrongChecksum s;
      std::memcpy(s.bytes, &x, sizeof(x));
      made.value->AddTargetBlock(id, RSum{static_cast<uint16_t>(x >> 48),
                                          static_cast<uint16_t>(x >> 32)},
                                 s);
    }
    made.value->Prepare();
    perBlock = static_cast<double>(HeapInUse() - before) / kBlocks;
    benchmark::DoNotOptimize(made.value);
  }
  state.counters["bytes_per_block"] = perBlock;
  Rates()[std::string("memory/seq") + std::to_string(seqMatches)] = perBlock;
}

void RegisterAll() {
  benchmark::RegisterBenchmark("MD5/256MiB", BM_MD5)
      ->Iterations(kIterations)
      ->Unit(benchmark::kMillisecond);
  for (bool identical : {false, true}) {
    for (const Shape& shape : kShapes) {
      std::string name = std::string(identical ? "ScanIdentical/" : "ScanNoMatch/") + shape.name;
      benchmark::RegisterBenchmark(name.c_str(), [&shape, identical](benchmark::State& s) {
        BM_Scan(s, shape, identical);
      })
          ->Iterations(kIterations)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int64_t seq : {1, 2}) {
    benchmark::RegisterBenchmark(
        (std::string("PreparedStateMemory/1048576_blocks/seq") + std::to_string(seq)).c_str(),
        [seq](benchmark::State& s) { BM_PreparedStateMemory(s, seq); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

void PrintSummary() {
  const auto& r = Rates();
  auto md5 = r.find("md5");
  if (md5 == r.end()) return;
  std::printf("\nrolling-checksum engine, block size %lld, 256 MiB:\n",
              static_cast<long long>(kBlockSize));
  std::printf("  MD5 reference: %.0f MB/s\n", md5->second / 1e6);
  for (const auto& [name, rate] : r) {
    if (name.rfind("nomatch/", 0) == 0 || name.rfind("identical/", 0) == 0) {
      const bool identical = name.rfind("identical/", 0) == 0;
      const double ratio = rate / md5->second;
      const double aim = identical ? 0.8 : 0.5;
      std::printf("  %-28s %6.0f MB/s  scan/MD5 %.2f (aim >= %.1f) %s\n", name.c_str(),
                  rate / 1e6, ratio, aim, ratio >= aim ? "ok" : "MISSED");
    }
  }
  for (const auto& [name, v] : r) {
    if (name.rfind("memory/", 0) == 0) {
      std::printf("  prepared state, 1048576 blocks, %s: %.1f bytes/block (aim <= 48) %s\n",
                  name.c_str() + 7, v, v <= 48 ? "ok" : "MISSED");
    }
  }
}

}  // namespace
}  // namespace deltamend::rcksum

// The one main of deltamend_bench: other bench files register with BENCHMARK
// and define none; the summary covers the engine's runs only.
int main(int argc, char** argv) {
  deltamend::rcksum::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  deltamend::rcksum::PrintSummary();
  return 0;
}
