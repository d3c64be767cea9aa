// Feeds arbitrary bytes to the front end's option parser with its real
// option table: the input is an argument vector, split at NUL bytes. Also
// reads every argument as an -A value on its own. Checks that an accepted
// -A value keeps its parts as written, and that an -A argument in any
// spelling is shown with everything after its first ":" masked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zsync/flags.h"
#include "cmd/zsync/main.h"
#include "internal/httpbasic/client.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& arg) {
  fprintf(stderr, "%s: \"%s\"\n", what, arg.c_str());
  abort();
}

void checkAuthValue(const std::string& text) {
  deltamend::httpbasic::AuthMap m;
  const deltamend::Error err = m.Set(text);
  const size_t eq = text.find('=');
  const size_t colon = eq == std::string::npos ? eq : text.find(':', eq + 1);
  if (colon == std::string::npos) {
    if (!err || m.size() != 0) fail("-A value without host or password accepted", text);
    return;
  }
  if (err) fail("-A value refused", text);
  const auto* cred = m.Find(text.substr(0, eq));
  if (cred == nullptr || cred->username + ":" + cred->password != text.substr(eq + 1)) {
    fail("-A value not kept as written", text);
  }
}

void checkShown(const std::string& arg) {
  const size_t dashes = arg.find_first_not_of('-');
  if (dashes == 0 || dashes == std::string::npos || arg[dashes] != 'A') return;
  const size_t colon = arg.find(':');
  const std::string want = colon == std::string::npos ? arg : arg.substr(0, colon + 1) + "***";
  if (deltamend::zsync::maskedArgument(arg) != want) fail("-A argument not masked", arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& a : args) {
    checkAuthValue(a);
    checkShown(a);
  }
  (void)deltamend::zsync::argumentLine(args);

  deltamend::zsync::FlagSet fs("zsync");
  deltamend::zsync::Options o = deltamend::zsync::registerOptions(fs);
  if (fs.Parse(args)) return 0;
  // What is left over is the tail of the arguments.
  const std::vector<std::string>& rest = fs.args();
  if (rest.size() > args.size() ||
      !std::equal(rest.begin(), rest.end(),
                  args.end() - static_cast<std::ptrdiff_t>(rest.size()))) {
    fail("positional arguments are not the tail of the input", input.empty() ? "" : args[0]);
  }
  (void)o.auth->String();
  (void)fs.Defaults();
  return 0;
}
