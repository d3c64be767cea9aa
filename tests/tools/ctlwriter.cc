// ctlwriter: writes a .zsync control file for a target file. A tool for
// tests and the demo script; never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "tests/support/control_writer.h"

namespace {

// Printed to standard output for -h or --help and to standard error when no target is given;
// options and the target may come in any order.
const char kUsage[] =
    "Usage: ctlwriter [options] target-file\n"
    "Writes a .zsync control file that describes target-file.\n"
    "\n"
    "  -o FILE          write to FILE (default: standard output)\n"
    "  -u URL           add a \"URL\" line; repeat for more URLs (default: none)\n"
    "  -b SIZE          block size, a power of two (default 2048)\n"
    "  -l S,R,C         Hash-Lengths: seqMatches (1-2), rsumBytes (1-4),\n"
    "                   checksumBytes (3 to the digest size) (default 1,4,16)\n"
    "  -s ALGO          Strong-Hash-Algorithm: MD4, MD5 or SHA-224\n"
    "                   (default: no line, which means MD4)\n"
    "  -f NAME          \"Filename\" value (default: target-file's last path element)\n"
    "  -F               write no \"Filename\" line\n"
    "  -m TEXT          \"MTime\" value, e.g. -m \"$(LC_ALL=C date -R -r target-file)\"\n"
    "  --sha1           whole-file digest as a \"SHA-1\" line\n"
    "  --file-hash-sha1 whole-file digest as \"File-Hash: SHA-1:<hex>\"\n"
    "  --sha256         whole-file digest as \"File-Hash: SHA-256:<hex>\"\n"
    "                   (default: no whole-file digest)\n"
    "  --safe KEYS      \"Safe\" value (comma-separated header names)\n"
    "  -H LINE          add a raw header line, e.g. -H \"Min-Version: 0.6\"; repeatable\n"
    "  -h, --help       show this text\n"
    "\n"
    "Example:\n"
    "  ctlwriter -o app.zsync -u http://127.0.0.1:8080/app -b 2048 -l 2,2,4 -s MD4 \\\n"
    "            -f app -m \"$(LC_ALL=C date -R -r app)\" --sha1 app\n";

// Every error here ends the process with status 2, the same status main returns when no target
// file is given.
[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "ctlwriter: %s\n", msg.c_str());
  std::exit(2);
}

// Accepts only a whole base-10 number. "2048" gives true, "2048k" leaves end on 'k' and gives
// false, and a value beyond long long sets ERANGE and gives false. Leading blanks and a sign still
// pass, so callers check the range themselves.
bool parseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  std::string str(s);
  char* end = nullptr;
  // errno is cleared first because strtoll sets it only on failure, and a stale value would
  // otherwise reject a good number.
  errno = 0;
  *out = std::strtoll(str.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using deltamend::testing::ControlOptions;
  using deltamend::testing::WholeFileHash;
  ControlOptions opts;
  opts.wholeHash = WholeFileHash::kNone;
  std::string output = "-";
  std::string target;
  bool filenameGiven = false, noFilename = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the next argument as this option's value and moves i past it, so the value is never
    // read as the target. An option given last has no value and ends the run.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("option " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-o") {
      output = value();
    } else if (arg == "-u") {
      opts.urls.push_back(value());
    } else if (arg == "-b") {
      long long bs;
      // Zero and negative sizes are refused here, after parseInt has refused text that is not a
      // whole number.
      if (!parseInt(value(), &bs) || bs <= 0) fail("bad block size");
      opts.blocksize = bs;
    } else if (arg == "-l") {
      std::string v = value();
      int s, r, c;
      char extra;
      // The trailing %c catches extra text. "2,2,4" fills three fields and passes, "2,2,4x" fills
      // four and is refused, and "2,2" fills two and is refused.
      if (std::sscanf(v.c_str(), "%d,%d,%d%c", &s, &r, &c, &extra) != 3 || r < 1 || r > 4 ||
          c < 0 || c > 28) {
        fail("bad hash lengths: " + v);
      }
      opts.seqMatches = s;
      opts.rsumBytes = r;
      opts.checksumBytes = c;
    } else if (arg == "-s") {
      opts.strongHash = value();
      // The comparison is case-sensitive, so "md5" is refused.
      if (opts.strongHash != "MD4" && opts.strongHash != "MD5" && opts.strongHash != "SHA-224") {
        fail("unknown strong hash algorithm: " + opts.strongHash);
      }
    } else if (arg == "-f") {
      opts.filename = value();
      filenameGiven = true;
    } else if (arg == "-F") {
      noFilename = true;
    } else if (arg == "-m") {
      opts.mtime = value();
    } else if (arg == "--sha1") {
      // Only one whole-file digest is kept: the last of --sha1, --file-hash-sha1 and --sha256
      // wins.
      opts.wholeHash = WholeFileHash::kSHA1Line;
    } else if (arg == "--file-hash-sha1") {
      opts.wholeHash = WholeFileHash::kFileHashSHA1;
    } else if (arg == "--sha256") {
      opts.wholeHash = WholeFileHash::kFileHashSHA256;
    } else if (arg == "--safe") {
      opts.safe = value();
    } else if (arg == "-H") {
      opts.extraHeaders.push_back(value());
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail("unknown option " + std::string(arg) + " (see --help)");
    } else if (target.empty()) {
      target = std::string(arg);
    } else {
      fail("only one target file may be given");
    }
  }
  if (target.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // -F clears the name whatever the order of -f and -F. With neither option, the name is the
  // target's last path element, so "dir/app" gives "app".
  if (noFilename) {
    opts.filename.clear();
  } else if (!filenameGiven) {
    size_t slash = target.rfind('/');
    opts.filename = slash == std::string::npos ? target : target.substr(slash + 1);
  }

  deltamend::Result<std::string> made = deltamend::testing::MakeControlFileFromPath(target, opts);
  if (made.err) fail(made.err.message());
  const std::string& data = made.value;

  deltamend::File out;
  if (output == "-") {
    // Standard output is wrapped through a duplicate descriptor, so closing the File at the end
    // closes the copy and leaves descriptor 1 open.
    out = deltamend::File(dup(STDOUT_FILENO), "standard output");
  } else {
    deltamend::Result<deltamend::File> f =
        deltamend::File::Open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f.err) fail(f.err.message());
    out = std::move(f.value);
  }
  if (deltamend::Error err = out.Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()))) {
    fail(err.message());
  }
  // Close is checked too, so a write error reported only at close still ends the run with status
  // 2.
  if (deltamend::Error err = out.Close()) fail(err.message());
  return 0;
}
