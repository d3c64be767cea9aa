// A host program for the library's entry, as appfresh uses it: loads the
// library at run time, looks the entry up by name and calls it.
//
//   zsync_driver LIBRARY ARG0 ARGS... [+++ ARG0 ARGS...]...
//
// Each group after LIBRARY is one call of ZsyncMain, in order, in one
// process; an argument "@NULL@" is passed as a null pointer. The host's own
// lines ("host: ...") are written through stdio's buffer and an exit
// handler, so a caller can tell whether the library ended the process
// without running them.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void atExit() {
  const char text[] = "host: exit handler\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY ARG0 ARGS... [+++ ARG0 ARGS...]...\n", argv[0]);
    return 100;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "host: %s\n", dlerror());
    return 101;
  }
  if (dlsym(lib, "main") != nullptr) {
    std::fprintf(stderr, "host: the library exports main\n");
    return 102;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(lib, "ZsyncMain"));
  if (entry == nullptr) {
    std::fprintf(stderr, "host: no ZsyncMain\n");
    return 103;
  }
  std::atexit(atExit);

  std::vector<std::vector<std::string>> calls(1);
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "+++") == 0) {
      calls.emplace_back();
    } else {
      calls.back().push_back(argv[i]);
    }
  }
  int k = 0;
  for (const auto& call : calls) {
    // The strings live in a buffer that the host overwrites after the call,
    // as a host may: the entry must not keep pointers into it.
    std::vector<std::string> owned = call;
    std::vector<char*> vec;
    for (std::string& s : owned) vec.push_back(s == "@NULL@" ? nullptr : s.data());
    vec.push_back(nullptr);
    std::printf("host: calling %d\n", k);
    const int status = entry(static_cast<int>(owned.size()), vec.data());
    for (std::string& s : owned) std::memset(s.data(), 'X', s.size());
    std::printf("host: returned %d %d\n", k, status);
    k++;
  }
  return 0;
}
