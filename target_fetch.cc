// Download of the blocks that the seeds did not supply: one URL entry at a
// time, drawn at random, one range request per run of missing blocks, at most
// three at once.
#include <algorithm>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/random/random.h"
#include "internal/rcksum/block_pipeline.h"
#include "internal/taskgroup/task_group.h"
#include "internal/uri/uri.h"
#include "syncer.h"

namespace deltamend {
namespace {

// Range requests of one attempt in flight at once.
constexpr int kRangeTasks = 3;

// What the range requests of one attempt may hold of received data at once.
// Blocks larger than the checksum pipeline's groups are held whole, one per
// request, until verified; so such block sizes get fewer requests at once,
// and one larger than the budget is refused.
constexpr int64_t kDownloadBudget = int64_t{64} << 20;

int rangeTasksFor(int64_t blockSize) {
  if (blockSize <= rcksum::BlockPipeline::kGroupBytes) return kRangeTasks;
  return static_cast<int>(std::clamp<int64_t>(kDownloadBudget / blockSize, 1, kRangeTasks));
}

// Closes a response body on every path out of a scope.
class BodyCloser {
 public:
  explicit BodyCloser(ReadCloser* body) : body_(body) {}
  ~BodyCloser() {
    if (body_ != nullptr) body_->Close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  ReadCloser* body_;
};

}  // namespace

Result<int64_t> Syncer::FetchRemainingBlocks(HTTPRequester& client, const std::string& referer,
                                             const FetchProgressFunc& progress) {
  if (urls_.empty()) {
    // Seeds that gave every block leave nothing to download, so a control
    // file without URLs is no failure then.
    if (Status() == StatusComplete) return {0, Error()};
    return {0, Error::New("no download URLs known")};
  }
  if (blockSize_ > kDownloadBudget) {
    return {0, Error::Format("block size %lld needs more than the download's memory budget of "
                             "%lld MiB",
                             static_cast<long long>(blockSize_),
                             static_cast<long long>(kDownloadBudget >> 20))};
  }
  const int64_t entries = static_cast<int64_t>(urls_.size());
  std::vector<bool> failed(urls_.size(), false);
  int64_t remaining = entries;
  int64_t total = 0;
  Error lastErr;

  while (Status() != StatusComplete && remaining > 0) {
    const int64_t i = random::Intn(entries);
    if (failed[i]) continue;
    const std::string& url = urls_[i];
    if (progress) progress(url, FetchStarted, Error());
    const int64_t knownBefore = Progress().first;
    Result<int64_t> r = fetchRemainingBlocksFromURL(client, url, referer);
    Error err = r.err;
    // An attempt that succeeds without a single new block would be drawn
    // again and again; it counts as failed instead, so the loop ends.
    if (!err && Status() != StatusComplete && Progress().first == knownBefore) {
      err = Error::Format("no missing block was received from %s", uri::MaskPassword(url).c_str());
    }
    if (err) {
      failed[i] = true;
      --remaining;
    }
    total += r.value;
    if (progress) progress(url, FetchFinished, err);
    lastErr = err;
  }

  if (Status() == StatusComplete) return {total, lastErr};
  return {total, Error::Wrap("could not complete download; most recent error was", lastErr)};
}

Result<int64_t> Syncer::fetchRemainingBlocksFromURL(HTTPRequester& client, const std::string& url,
                                                    const std::string& referer) {
  Result<uri::URI> ref = uri::URI::Parse(url);
  if (ref.err) {
    return {0, Error::Wrap(Sprintf("invalid URL %s", uri::MaskPassword(url).c_str()), ref.err)};
  }
  uri::URI target = ref.value;
  if (!ref.value.HasScheme()) {
    if (referer.empty()) {
      return {
          0, Error::Format("URL '%s' from the .zsync file is relative, but no referer URL is known",
                           uri::MaskPassword(url).c_str())};
    }
    Result<uri::URI> base = uri::URI::Parse(referer);
    if (base.err) return {0, base.err};
    Result<uri::URI> resolved = base.value.Resolve(ref.value);
    if (resolved.err) return {0, resolved.err};
    target = resolved.value;
  }

  const std::vector<ByteRange> ranges = NeededByteRanges();
  if (ranges.empty()) return {0, Error()};

  const std::string targetText = target.String();
  // A fresh signal: only this attempt's first failure cancels it.
  auto cancel = std::make_shared<CancelSignal>();
  // Bytes taken by the range tasks, which add to it from their threads.
  struct Total {
    Mutex mu;
    int64_t bytes DM_GUARDED_BY(mu) = 0;
  } total;
  taskgroup::TaskGroup group(rangeTasksFor(blockSize_), cancel);
  for (const ByteRange& range : ranges) {
    // After a failure every further request would fail at once without
    // reaching the server, and its error would be dropped.
    if (cancel->Cancelled()) break;
    group.Go([&, range]() -> Error {
      Result<int64_t> r = fetchRange(cancel, client, targetText, range.Start, range.End);
      MutexLock lock(total.mu);
      total.bytes += r.value;
      return r.err;
    });
  }
  Error err = group.Wait();
  MutexLock lock(total.mu);
  return {total.bytes, err};
}

Result<int64_t> Syncer::fetchRange(const std::shared_ptr<CancelSignal>& cancel,
                                   HTTPRequester& client, const std::string& target, int64_t start,
                                   int64_t end) {
  Request req;
  req.method = "GET";
  req.url = target;
  req.cancel = cancel;
  req.header.Set("Range", Sprintf("bytes=%lld-%lld", static_cast<long long>(start),
                                  static_cast<long long>(end)));
  Result<std::unique_ptr<Response>> res = client.Do(req);
  if (res.err) return {0, res.err};
  Response& resp = *res.value;
  BodyCloser closer(resp.body.get());
  if (resp.statusCode != 206) {
    // The URL as written may carry a password; the message shows it masked.
    return {0, Error::Format("expected partial content from %s, got %s",
                             uri::MaskPassword(target).c_str(), resp.status.c_str())};
  }
  if (resp.body == nullptr) return {0, Error::New("response without body")};
  return SubmitTargetData(start, *resp.body);
}

}  // namespace deltamend
