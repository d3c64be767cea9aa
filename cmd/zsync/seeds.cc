#include "cmd/zsync/seeds.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <utility>

#include "cmd/zsync/output.h"
#include "cmd/zsync/progress.h"
#include "internal/base/io.h"

namespace deltamend::zsync {

const Error ErrSeedSkipped = Error::New("seed skipped: no regular file");

namespace {

// Opens a seed that the run picked itself when it is a regular file. The
// name is looked at before it is opened, since opening a device can have
// effects of its own; the open does not block, so that a FIFO put there in
// between cannot hold the run (and the target's lock) forever, and the open
// file is looked at again.
Result<File> openPickedSeed(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {File(), ErrSeedSkipped};
  // A regular file never blocks, so the flag needs no clearing.
  Result<File> f = File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f.err) return f;
  if (::fstat(f.value.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {File(), ErrSeedSkipped};
  return f;
}

}  // namespace

Error readSeedFile(Syncer& zs, const std::string& path, bool quiet, bool picked) {
  // A picked seed is opened first, so that one skipped leaves no line.
  Result<File> f = picked ? openPickedSeed(path) : Result<File>{};
  if (f.err.Is(ErrSeedSkipped)) return f.err;
  if (!quiet) printfStderr("reading seed file %s:\n", path.c_str());
  if (!picked) f = File::Open(path, O_RDONLY | O_CLOEXEC);
  if (f.err) return Error::Wrap("could not open seed file " + path, f.err);
  int64_t size = 0;
  struct stat st;
  if (::fstat(f.value.fd(), &st) == 0) size = st.st_size;
  std::function<void(int64_t)> callback;
  if (!quiet && size != 0) {
    callback = seedProgress(size, [&zs] { return zs.Progress(); });
  }
  std::unique_ptr<rcksum::SeedSink> sink = zs.NewSeedSink(std::move(callback));
  const Result<int64_t> read = sink->ReadFile(f.value);
  if (read.err) return read.err;
  writeStderr("                          \r");
  if (Error err = f.value.Close()) return Error::Wrap("failed to close seed file", err);
  return Error();
}

}  // namespace deltamend::zsync
