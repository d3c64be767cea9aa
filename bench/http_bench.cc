// Download throughput of FetchRemainingBlocks from nginx on loopback:
// 1,000 missing runs of one block each (requests per second), and one run of
// 64 MiB (MB/s) against the curl command line fetching the same file whole
// in the same run (aim: at least 0.7 of curl's rate). Each prints a line with
// its figures after its iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/httpbasic/client.h"
#include "syncer.h"
#include "tests/support/control_writer.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process.h"
#include "tests/support/test_bytes.h"

namespace deltamend {
namespace {

constexpr int64_t kBlockSize = 4096;
constexpr int64_t kBigBytes = int64_t{64} << 20;
constexpr int kRuns = 1000;

// The served files and their control files, made once.
struct Site {
  testing::TempDir root;
  std::string big, runs;  // target bytes
  std::string bigControl, runsControl;
  std::unique_ptr<testing::NginxServer> srv;

  Site() {
    big = testing::RandomBytes(kBigBytes, 1);
    runs = testing::RandomBytes((2 * kRuns + 1) * kBlockSize, 2);
    testing::WriteFileOrDie(root.Join("big.bin"), big);
    testing::WriteFileOrDie(root.Join("runs.bin"), runs);
    srv = std::make_unique<testing::NginxServer>(testing::NginxOptions{root.path(), {}, ""});
    if (!srv->ok()) {
      std::fprintf(stderr, "%s\n", srv->startError().c_str());
      std::abort();
    }
    testing::ControlOptions o;
    o.blocksize = kBlockSize;
    o.filename = "big.bin";
    o.urls = {srv->URL("/big.bin")};
    bigControl = testing::MakeControlFile(big, o);
    o.filename = "runs.bin";
    o.urls = {srv->URL("/runs.bin")};
    runsControl = testing::MakeControlFile(runs, o);
  }
};

// Made on first use and destroyed at exit, which stops nginx.
Site& GetSite() {
  static Site site;
  return site;
}

std::unique_ptr<Syncer> NewSyncer(const std::string& control, const std::string& dir) {
  MemoryReader r(control);
  auto made = Syncer::NewFromControlFile(r, TargetOptions{dir, "", "", ""});
  if (made.err) {
    std::fprintf(stderr, "%s\n", made.err.message().c_str());
    std::abort();
  }
  return std::move(made.value);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One download of every missing block into a fresh working file (prepare
// makes some blocks known first); the fetch alone is timed and added to
// *seconds. False after reporting a failure.
bool TimedFetch(benchmark::State& state, const std::string& control, double* seconds,
                const std::function<void(Syncer&)>& prepare) {
  testing::TempDir dir;
  auto s = NewSyncer(control, dir.path());
  prepare(*s);
  httpbasic::Client client;
  client.UserAgent = "zsync/0.8.0";
  auto t0 = std::chrono::steady_clock::now();
  auto r = s->FetchRemainingBlocks(client, "", nullptr);
  double secs = Seconds(std::chrono::steady_clock::now() - t0);
  if (r.err || s->Status() != StatusComplete) {
    state.SkipWithError(("download failed: " + r.err.message()).c_str());
    return false;
  }
  state.SetIterationTime(secs);
  *seconds += secs;
  return true;
}

void BM_FetchThousandRuns(benchmark::State& state) {
  Site& site = GetSite();
  double seconds = 0;
  for (auto _ : state) {
    if (!TimedFetch(state, site.runsControl, &seconds, [&](Syncer& s) {
          for (int64_t b = 0; b < 2 * kRuns + 1; b += 2) {
            MemoryReader block(std::string_view(site.runs).substr(b * kBlockSize, kBlockSize));
            s.SubmitTargetData(b * kBlockSize, block);
          }
        })) {
      return;
    }
  }
  double perIter = seconds / static_cast<double>(state.iterations());
  state.counters["req/s"] = kRuns / perIter;
  state.counters["MB/s"] = kRuns * kBlockSize / perIter / 1e6;
  std::printf("1000 runs of one block: %.0f requests/s, %.1f MB/s\n", kRuns / perIter,
              kRuns * kBlockSize / perIter / 1e6);
}
BENCHMARK(BM_FetchThousandRuns)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// curl's own transfer time for the whole file (its process start left out).
double CurlSeconds(const std::string& url, const std::string& out) {
  std::remove(out.c_str());
  int rc =
      testing::RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}\n", url}, out);
  if (rc != 0) return -1;
  std::string text = testing::ReadFileOrDie(out);
  return std::atof(text.c_str());
}

void BM_FetchOneRun64MiB(benchmark::State& state) {
  Site& site = GetSite();
  double seconds = 0;
  for (auto _ : state) {
    if (!TimedFetch(state, site.bigControl, &seconds, [](Syncer&) {})) return;
  }
  double rate = kBigBytes / (seconds / static_cast<double>(state.iterations())) / 1e6;

  // The reference, in the same run: the best of a few whole-file fetches.
  testing::TempDir tmp;
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    double secs = CurlSeconds(site.srv->URL("/big.bin"), tmp.Join("curl.out"));
    if (secs > 0 && (best == 0 || secs < best)) best = secs;
  }
  double curlRate = best > 0 ? kBigBytes / best / 1e6 : 0;
  double ratio = curlRate > 0 ? rate / curlRate : 0;
  state.counters["MB/s"] = rate;
  state.counters["curl_MB/s"] = curlRate;
  state.counters["ratio"] = ratio;
  std::printf(
      "one 64 MiB run: %.0f MB/s; curl -s -o /dev/null: %.0f MB/s; ratio %.2f (aim >= 0.7) %s\n",
      rate, curlRate, ratio, ratio >= 0.7 ? "ok" : "MISSED");
}
BENCHMARK(BM_FetchOneRun64MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deltamend

namespace deltamend {
namespace {

// What bounds the 64 MiB run: the HTTP client alone (body read and thrown
// away, in reads of one block) and the engine alone (the same bytes submitted
// from memory).
void BM_ClientAlone64MiB(benchmark::State& state) {
  Site& site = GetSite();
  httpbasic::Client client;
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Request req;
    req.url = site.srv->URL("/big.bin");
    req.header.Set("Range", "bytes=0-");
    auto res = client.Do(req);
    if (res.err) {
      state.SkipWithError(res.err.message().c_str());
      return;
    }
    int64_t total = 0;
    for (;;) {
      ReadResult r = res.value->body->Read(buf);
      total += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
    res.value->body->Close();
    if (total != kBigBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_ClientAlone64MiB)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_EngineAlone64MiB(benchmark::State& state) {
  Site& site = GetSite();
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    auto s = NewSyncer(site.bigControl, dir.path());
    MemoryReader r(site.big);
    state.ResumeTiming();
    auto sub = s->SubmitTargetData(0, r);
    if (sub.err) state.SkipWithError(sub.err.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_EngineAlone64MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deltamend
