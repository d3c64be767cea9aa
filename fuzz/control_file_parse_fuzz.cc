// Feeds arbitrary bytes to the control-file reader through
// Syncer::NewFromControlFile, then puts the queries, target data and
// finalisation to every Syncer that comes out. Working files go to a private
// directory and are removed after each input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "syncer.h"

namespace {

std::string* outputDir;

void removeOutputDir() {
  std::error_code ec;
  std::filesystem::remove_all(*outputDir, ec);
}

const std::string& OutputDir() {
  if (outputDir == nullptr) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/deltamend-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    outputDir = new std::string(tmpl);
    atexit(removeOutputDir);
  }
  return *outputDir;
}

// Every file the Syncer names must lie directly inside the output directory.
void checkInside(const std::string& path) {
  const std::string& dir = OutputDir();
  if (path.compare(0, dir.size() + 1, dir + "/") != 0 ||
      path.find('/', dir.size() + 1) != std::string::npos) {
    fprintf(stderr, "path outside the output directory: %s\n", path.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  deltamend::MemoryReader control(input);
  deltamend::TargetOptions opts{OutputDir(), "", "fuzz-target", ""};
  auto [s, err] = deltamend::Syncer::NewFromControlFile(control, opts);
  if (!s) return 0;

  checkInside(s->GetTargetFilename());
  checkInside(s->currentFilename());
  s->Progress();
  s->Status();
  s->NeededByteRanges();
  s->RStats();
  // The input again as target data; large blocks are left out, as each
  // call holds one block in memory.
  if (s->blockSize() <= (int64_t{1} << 16)) {
    deltamend::MemoryReader target(input);
    s->SubmitTargetData(0, target);
  }
  const std::string working = s->currentFilename();
  auto [path, ferr] = s->Finalize();
  unlink(working.c_str());
  unlink(path.c_str());
  return 0;
}
