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

Error readSeedFile(Syncer& zs, const std::string& path, bool quiet) {
  if (!quiet) printfStderr("reading seed file %s:\n", path.c_str());
  Result<File> f = File::Open(path, O_RDONLY | O_CLOEXEC);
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
