// Seed scanning throughput of the rolling-checksum engine, against MD5 over
// the same data as a yardstick, and the memory of a prepared state.
//
// Runs once with fixed iterations; after the runs it prints the ratios
// scan / MD5 of stream scans (aims: a seed that matches nothing at least
// 0.5, a seed equal to the target at least 0.8), the prepared state's bytes
// per block (aim: at most 48), and for seed files scanned by the default
// number of threads and by one thread, each run's time over a reference's:
//  - a seed of random data matching nothing, against MD5 of the same data
//    (aim: at most 0.4, that is 2.5 times MD5's throughput, by default);
//  - an existing file identical to the target, taken through a transfer's
//    whole life (a Syncer made from the control file beforehand): the seed
//    scan, then Finalize with its SHA-1 check of the working file and the
//    rename, against SHA-1 of the same data (aim: at most 1.0).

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
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/digest/digest.h"
#include "internal/rcksum/rcksum.h"
#include "internal/rcksum/seed_sink.h"
#include "syncer.h"
#include "tests/support/control_writer.h"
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

// A file holding data, in the working file's folder, made once per run.
class DataFile {
 public:
  explicit DataFile(const std::string& data) {
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = dir + "/rcksum-bench-seed-XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd < 0) Panic("bench: cannot create a seed file");
    File f(fd, path_);
    if (Error err = f.WriteAt({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 0)) {
      Panic(err.message());
    }
  }
  ~DataFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const DataFile& TargetFile() {
  static const DataFile* f = new DataFile(Target());
  return *f;
}

const DataFile& UnrelatedFile() {
  static const DataFile* f = new DataFile(Unrelated());
  return *f;
}

const Shape kTableShape = {"seq2_rsum2_cs4", 2, 2, 4};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Digest(benchmark::State& state, uint64_t id, const char* name) {
  const std::string& data = Target();
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    digest::Hasher h(id);
    h.Update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    uint8_t out[digest::kMaxSize];
    h.Final(out);
    benchmark::DoNotOptimize(out);
    seconds += Seconds(t0);
  }
  Rates()[std::string("time/") + name] = seconds / static_cast<double>(state.iterations());
}

// The control file of the target with the table's hash lengths and a SHA-1
// line, made once.
const std::string& TargetControl() {
  static const std::string* c = [] {
    testing::ControlOptions o;
    o.blocksize = kBlockSize;
    o.seqMatches = static_cast<int>(kTableShape.seqMatches);
    o.rsumBytes = kTableShape.rsumBytes;
    o.checksumBytes = static_cast<int>(kTableShape.checksumBytes);
    o.filename = "target";
    return new std::string(testing::MakeControlFile(Target(), o));
  }();
  return *c;
}

// A seed file scanned with `threads` threads (0: the default).
void BM_FileScan(benchmark::State& state, int threads) {
  const DataFile& seed = UnrelatedFile();
  double seconds = 0;
  int64_t todo = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WorkFile work;
    auto rs = StateFor(kTableShape, work.file());
    auto sink = rs->NewSeedSink(nullptr);
    auto f = File::Open(seed.path(), O_RDONLY);
    if (f.err) Panic(f.err.message());
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto res = sink->ReadFile(f.value, {.threads = threads, .chunkBytes = 0, .bufferBytes = 0});
    if (res.err) Panic(res.err.message());
    seconds += Seconds(t0);
    state.PauseTiming();
    todo = rs->BlocksTodo();
    sink.reset();
    rs.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
  state.counters["blocks_todo"] = static_cast<double>(todo);
  Rates()[std::string("time/nomatch/") + (threads == 0 ? "default" : std::to_string(threads))] =
      seconds / static_cast<double>(state.iterations());
}

// An existing file identical to the target, as a transfer finds it: the
// seed scan with `threads` threads (0: the default), then Finalize, which
// checks the working file's SHA-1 and moves it into place.
void BM_IdenticalFinish(benchmark::State& state, int threads) {
  const DataFile& seed = TargetFile();
  const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  double seconds = 0;
  double scanSeconds = 0;  // the part before Finalize
  for (auto _ : state) {
    state.PauseTiming();
    MemoryReader control(TargetControl());
    auto made = Syncer::NewFromControlFile(control, TargetOptions{dir, "", "", ""});
    if (made.err) Panic(made.err.message());
    auto sink = made.value->NewSeedSink(nullptr);
    auto f = File::Open(seed.path(), O_RDONLY);
    if (f.err) Panic(f.err.message());
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto res = sink->ReadFile(f.value, {.threads = threads, .chunkBytes = 0, .bufferBytes = 0});
    if (res.err) Panic(res.err.message());
    scanSeconds += Seconds(t0);
    auto done = made.value->Finalize();
    if (done.err) Panic(done.err.message());
    seconds += Seconds(t0);
    state.PauseTiming();
    unlink(done.value.c_str());
    sink.reset();
    made.value.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataBytes));
  state.counters["scan_ms"] = scanSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["finalize_ms"] =
      (seconds - scanSeconds) * 1e3 / static_cast<double>(state.iterations());
  Rates()[std::string("time/identical/") + (threads == 0 ? "default" : std::to_string(threads))] =
      seconds / static_cast<double>(state.iterations());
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
      made.value->AddTargetBlock(
          id, RSum{static_cast<uint16_t>(x >> 48), static_cast<uint16_t>(x >> 32)}, s);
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
      benchmark::RegisterBenchmark(
          name.c_str(), [&shape, identical](benchmark::State& s) { BM_Scan(s, shape, identical); })
          ->Iterations(kIterations)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("SHA1/256MiB",
                               [](benchmark::State& s) { BM_Digest(s, digest::kSHA1, "sha1"); })
      ->Iterations(kIterations)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("MD5ref/256MiB",
                               [](benchmark::State& s) { BM_Digest(s, digest::kMD5, "md5"); })
      ->Iterations(kIterations)
      ->Unit(benchmark::kMillisecond);
  for (bool identical : {false, true}) {
    for (int threads : {0, 1}) {
      std::string name = std::string(identical ? "FileIdenticalFinish/" : "FileScanNoMatch/") +
                         kTableShape.name + (threads == 0 ? "/default_threads" : "/one_thread");
      benchmark::RegisterBenchmark(name.c_str(),
                                   [identical, threads](benchmark::State& s) {
                                     if (identical) {
                                       BM_IdenticalFinish(s, threads);
                                     } else {
                                       BM_FileScan(s, threads);
                                     }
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
  if (md5 != r.end()) {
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
  }
  auto time = [&](const std::string& k) {
    auto it = r.find("time/" + k);
    return it == r.end() ? 0.0 : it->second;
  };
  Result<SeedScanPlan> plan = PlanSeedScan(kBlockSize, kTableShape.seqMatches, 0, 4 << 20);
  std::printf(
      "\nseed files, 256 MiB, block size %lld, hash lengths 2,2,4; run time / reference "
      "time (%u cores, default threads %d):\n",
      static_cast<long long>(kBlockSize), std::thread::hardware_concurrency(), plan.value.threads);
  struct Row {
    const char* what;
    const char* key;
    const char* ref;
    double aim;
  } rows[] = {
      {"random seed matching nothing / MD5", "nomatch/", "md5", 0.4},
      {"identical target: scan, SHA-1, rename / SHA-1", "identical/", "sha1", 1.0},
  };
  for (const Row& row : rows) {
    const double ref = time(row.ref);
    for (const char* threads : {"default", "1"}) {
      const double t = time(std::string(row.key) + threads);
      if (ref <= 0 || t <= 0) continue;
      const double ratio = t / ref;
      const bool byDefault = std::string(threads) == "default";
      std::printf("  %-48s %-13s %7.0f ms / %5.0f ms = %.2f%s\n", row.what,
                  byDefault ? "default" : "one thread", t * 1e3, ref * 1e3, ratio,
                  byDefault ? (ratio <= row.aim ? "  (aim met)" : "  (aim MISSED)") : "");
    }
  }
  std::printf("  scan buffers by default: %d x %lld bytes (budget %lld)\n", plan.value.threads,
              static_cast<long long>(plan.value.bufferBytes + kBlockSize * 2),
              static_cast<long long>(kSeedScanBudget));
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
