#include "cmd/zsync/main.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "cmd/zsync/files.h"
#include "cmd/zsync/output.h"
#include "cmd/zsync/progress.h"
#include "cmd/zsync/seeds.h"
#include "internal/base/quote.h"
#include "internal/base/standard_fds.h"
#include "internal/httpclient/httpclient.h"
#include "internal/uri/uri.h"
#include "syncer.h"

namespace deltamend::zsync {
namespace {

// -A: one host's credentials per occurrence, into a map of this run.
class authValue : public FlagValue {
 public:
  Error Set(const std::string& text) override { return map_.Set(text); }
  std::string String() const override { return map_.String(); }
  std::string Display(const std::string& text) const override {
    return httpbasic::MaskAuthValue(text);
  }
  httpbasic::AuthMap* map() { return &map_; }

 private:
  httpbasic::AuthMap map_;
};

// -i: every value in command-line order.
class stringSlice : public FlagValue {
 public:
  Error Set(const std::string& text) override {
    v_.push_back(text);
    return Error();
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < v_.size(); i++) out += (i ? "," : "") + v_[i];
    return out;
  }
  std::vector<std::string>* values() { return &v_; }

 private:
  std::vector<std::string> v_;
};

// One or more dashes, then "A": an -A option however it was typed.
bool isAuthOption(const std::string& arg) {
  const size_t dashes = arg.find_first_not_of('-');
  return dashes != 0 && dashes != std::string::npos && arg[dashes] == 'A';
}

}  // namespace

std::string maskedArgument(const std::string& arg) {
  // The dashes and the "A" hold no ":", so the value's password is what
  // follows the argument's first ":".
  if (isAuthOption(arg)) return httpbasic::MaskAuthValue(arg);
  if (!arg.empty() && arg[0] == '-') {
    // "-name=URL", or a URL written after dashes.
    size_t from = arg.find('=');
    from = from == std::string::npos ? arg.find_first_not_of('-') : from + 1;
    if (from == std::string::npos) return arg;
    return arg.substr(0, from) + uri::MaskPassword(arg.substr(from));
  }
  return uri::MaskPassword(arg);
}

std::string argumentLine(const std::vector<std::string>& args) {
  std::string line = "debug: ZsyncMain arguments: [";
  bool valueNext = false;  // the previous argument was an -A without a value
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const std::string shown = valueNext ? httpbasic::MaskAuthValue(a) : maskedArgument(a);
    valueNext = isAuthOption(a) && a.back() == 'A';
    if (i > 0) line += ", ";
    line += Quote(shown);
  }
  return line + "]\n";
}

Options registerOptions(FlagSet& fs) {
  Options o;
  auto auth = std::make_unique<authValue>();
  o.auth = auth->map();
  fs.Var(std::move(auth), "A", "hostname=username:password");
  o.savePath = fs.String(
      "k",
      "save a copy of the .zsync file to this path. If the download is interrupted, the download "
      "can be resumed using this local copy instead of redownloading.");
  o.output = fs.String("o",
                       "output filename or directory. A filename is required if the remote "
                       ".zsync file does not set a filename.");
  auto seeds = std::make_unique<stringSlice>();
  o.seeds = seeds->values();
  fs.Var(std::move(seeds), "i", "seed file to supply as local source data");
  o.noCheckCertificate = fs.Bool(
      "no-check-certificate",
      "Disable verifying the SSL certificate of any target server. NOTE: this makes the file "
      "transfer vulnerable to man-in-the-middle attacks.");
  o.version = fs.Bool("V", "show version");
  o.quiet = fs.Bool("q", "suppress progress output");
  o.url = fs.String(
      "u",
      "If a local zsync file is supplied, this supplies the URL from which the .zsync file is or "
      "could be downloaded - this is used for resolving relative URLs in the .zsync file, as if "
      "the .zsync was downloaded from this URL.");
  o.verbose = fs.Bool("v", "verbose mode - reports some debugging stats");
  fs.SetShowArgument(maskedArgument);
  return o;
}

std::string usageErrorText(const FlagSet& fs) {
  return "Usage: zsync [options] <path-or-url-to-.zsync>\n" + fs.Defaults();
}

namespace {

// A stage's answer: go on (empty), or end the run with this status; the
// stage has written its message.
using Stop = std::optional<int>;

const char kNoLocalData[] =
    "No relevent local data found - I will be downloading the whole file. If that's not what you "
    "want, CTRL-C out. You should specify the local file is the old version of the file to "
    "download with -i (you might have to decompress it with gzip -d first). Or perhaps you just "
    "have no data that helps download the file\n";

// Parses the arguments after the program name (args[0]). On "h"/"help"
// writes the listing (status 0), on a failure the message and the listing
// (status 2).
Stop parseCommandLine(FlagSet& fs, const std::vector<std::string>& args) {
  const Error err =
      fs.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!err) return std::nullopt;
  if (err == ErrHelp) {
    writeStderr(fs.Usage());
    return 0;
  }
  printfStderr("%s\n", err.message().c_str());
  writeStderr(fs.Usage());
  return 2;
}

// The -k guard, then the control file from disk or over HTTP.
Stop openControlFile(HTTPRequester& client, const Options& opt, const std::string& location,
                     ControlFileSource& source) {
  if (Error err = checkSuppliedControlFilename(*opt.savePath)) {
    printfStderr("%s", err.message().c_str());
    return 3;
  }
  source = getZsyncControlFile(client, location, *opt.savePath, *opt.url);
  if (source.err) {
    printfStderr("failed to fetch control file: %s", source.err.message().c_str());
    return 3;
  }
  return std::nullopt;
}

// The transfer for the control file, its working file created beside the
// output; the control file is read and closed.
Stop newSyncer(ControlFileSource& source, const Options& opt, const std::string& location,
               std::unique_ptr<Syncer>& zs) {
  TargetOptions target;
  target.OutputDir = dirName(*opt.output);
  target.RequiredPrefix = getFilenamePrefix(location);
  target.FallbackFilename = getFilenameBase(location);
  if (!opt.output->empty()) target.OverrideFilename = BaseName(*opt.output);
  Result<std::unique_ptr<Syncer>> made = Syncer::NewFromControlFile(*source.reader, target);
  if (made.err.Is(ErrTargetBusy)) {
    // A run turned away changes no file: the fetched copy is dropped and
    // the -k path keeps what it had.
    printfStderr("%s\n", made.err.message().c_str());
    return 3;
  }
  // Every other outcome keeps the fetched copy, that of a control file
  // which fails to parse included.
  if (Error err = source.copy.Keep()) {
    printfStderr("failed to fetch control file: %s", err.message().c_str());
    return 3;
  }
  if (made.err.Is(ErrTargetNotRegular)) {
    printfStderr("%s\n", made.err.message().c_str());
    return 1;
  }
  if (made.err) {
    printfStderr("failed to parse control file: %s\n", made.err.message().c_str());
    return 3;
  }
  zs = std::move(made.value);
  if (Error err = source.reader->Close()) {
    printfStderr("failed to parse control file: %s\n", err.message().c_str());
    return 3;
  }
  return std::nullopt;
}

struct Seed {
  std::string path;
  bool picked;  // chosen by the run, not named with -i
};

// The seeds of a run: an earlier run's ".part" file and the old target,
// each read only when it is a regular file, then the -i files in
// command-line order.
std::vector<Seed> seedList(const std::string& targetName, const Options& opt) {
  std::vector<Seed> seeds = {{targetName + ".part", true}, {targetName, true}};
  for (const std::string& path : *opt.seeds) seeds.push_back({path, false});
  return seeds;
}

// Reads the seeds until the target is complete; localBytes is what they
// gave.
Stop readSeeds(Syncer& zs, const std::vector<Seed>& seeds, bool quiet, int64_t& localBytes) {
  for (const Seed& seed : seeds) {
    if (zs.Status() == StatusComplete) break;
    if (Error err = readSeedFile(zs, seed.path, quiet, seed.picked)) {
      if (err.Is(ErrSeedSkipped)) continue;
      printfStderr("%s\n", err.message().c_str());
      return 1;
    }
    const auto [got, total] = zs.Progress();
    localBytes = got;
    if (!quiet) {
      printfStderr("Done reading %s. %02.1f%% of target obtained.      \n", seed.path.c_str(),
                   static_cast<double>(got) / static_cast<double>(total) * 100.0);
    }
  }
  if (zs.Status() == StatusEmpty && !quiet) writeStderr(kNoLocalData);
  return std::nullopt;
}

// Fetches the blocks that no seed gave, with the download display unless
// quiet; fetched is the byte count of the ranges.
Stop download(Syncer& zs, HTTPRequester& client, const std::string& base, bool quiet,
              const std::string& partName, int64_t& fetched) {
  std::unique_ptr<progressReporter> reporter;
  FetchProgressFunc callback;
  if (!quiet) {
    reporter = progressReporter::NewProgressReporter(zs);
    callback = [r = reporter.get()](const std::string& url, int event, const Error& err) {
      r->progress(url, event, err);
    };
  }
  const Result<int64_t> got = zs.FetchRemainingBlocks(client, base, callback);
  // The display ends first, so that no redraw lands between the lines below
  // or reads the transfer once it is finalised.
  const Error display = reporter ? reporter->Close() : Error();
  if (got.err || zs.Status() != StatusComplete) {
    printfStderr(
        "Not all of the required data could be downloaded, and the remaining data could not be "
        "retrieved from any of the download URLs. %s\n",
        got.err.message().c_str());
    printfStderr("The download is not complete. Incomplete transfer left in %s.\n",
                 partName.c_str());
    return 3;
  }
  // The display's own failure is the run's, as one on the caller's thread
  // would be; the ".part" file holds the blocks for the next run.
  if (display) {
    printfStderr("%s\n", display.message().c_str());
    return 1;
  }
  fetched = got.value;
  return std::nullopt;
}

void printHashStats(const rcksum::Stats& st) {
  printfStdout(
      "hash stats: bithash hit %lld, hash hit %lld, hash false positive %lld, weak hit %lld, "
      "checksums calculated %lld, strong hit %lld\n",
      static_cast<long long>(st.BithashHit), static_cast<long long>(st.HashHit),
      static_cast<long long>(st.HashFalsePositive), static_cast<long long>(st.WeakHit),
      static_cast<long long>(st.Checksummed), static_cast<long long>(st.StrongHit));
}

// Puts the verified file in place of the target, which Finalize keeps as
// the backup; the old target keeps its name until the new file has passed
// its check.
Stop finish(Syncer& zs, const std::string& targetName, const std::string& partName, bool quiet,
            int64_t localBytes, int64_t fetched) {
  if (!quiet) writeStdout("verifying download...");
  const Result<std::string> done = zs.Finalize(backupFilename(targetName));
  if (done.err.Is(ErrOldTargetNotMoved)) {
    printfStderr("%s - unfinalized download left in %s\n", done.err.message().c_str(),
                 partName.c_str());
    return 2;
  }
  if (done.err) {
    printfStderr("failed to complete and verify download (%s), download available in %s\n",
                 done.err.message().c_str(), done.value.c_str());
    return 2;
  }
  if (!quiet) {
    printfStdout("checksum matches OK\nDownload complete: %s\nused %lld local, fetched %lld\n",
                 done.value.c_str(), static_cast<long long>(localBytes),
                 static_cast<long long>(fetched));
  }
  return std::nullopt;
}

// The run from the control file's location to the target in place. The
// Syncer goes out of scope on every return: a failure releases the
// target's lock and removes a working file that never got its ".part" name.
Stop transfer(httpbasic::Client& client, const Options& opt, const std::string& location) {
  const bool quiet = *opt.quiet;
  ControlFileSource source;
  if (Stop s = openControlFile(client, opt, location, source)) return s;
  // The base is the URL the user named for the control file (-u for a local
  // one): credentials go to its scheme and port only, never to another server
  // that the control file lists.
  client.RestrictAuthTo(source.base);
  std::unique_ptr<Syncer> zs;
  if (Stop s = newSyncer(source, opt, location, zs)) return s;

  const std::string targetName = zs->GetTargetFilename();
  const std::string partName = targetName + ".part";
  int64_t localBytes = 0;
  if (Stop s = readSeeds(*zs, seedList(targetName, opt), quiet, localBytes)) return s;
  // An empty folder under the ".part" name would fail every run at the
  // rename below; it holds nothing, so it goes, as one under the backup
  // name does. A folder that holds anything stays, and the rename says so.
  ::rmdir(partName.c_str());
  if (Error err = zs->RenameFile(partName)) {
    printfStderr("rename failed: %s\n", err.message().c_str());
    return 1;
  }
  int64_t fetched = 0;
  if (Stop s = download(*zs, client, source.base, quiet, partName, fetched)) return s;
  if (*opt.verbose) printHashStats(zs->RStats());
  return finish(*zs, targetName, partName, quiet, localBytes, fetched);
}

Outcome ended(int status) { return Outcome{false, status}; }

// The library's own SIGPIPE action while ZsyncMain runs: nothing, so that a
// write whose reader went away fails with EPIPE and the run goes on. A
// handler rather than SIG_IGN, because its address tells it apart from any
// action another thread of the host sets meanwhile, SIG_IGN included; and
// a program that the host starts during the run gets the default action at
// exec, as it would without the library, instead of inheriting "ignored".
void dropPipeSignal(int) {}

// Catches SIGPIPE with dropPipeSignal in the whole process for the life of
// the object, and then puts back the action it found, but only while the
// action is still its own: a host thread that set one of its own meanwhile
// (SIGPIPE ignored for its own writes, say) keeps it.
//
// The system has no compare-and-swap for signal actions: a thread that
// changes the action in the instant between the look and the restore
// loses its change. A change at any other time stands.
class pipeSignalCaught {
 public:
  pipeSignalCaught() {
    struct sigaction caught = {};
    caught.sa_handler = &dropPipeSignal;
    sigemptyset(&caught.sa_mask);
    // Calls that the signal interrupts go on where the system allows it.
    caught.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGPIPE, &caught, &caller_) == 0;
  }
  ~pipeSignalCaught() {
    if (!installed_) return;
    struct sigaction now = {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != &dropPipeSignal) return;
    ::sigaction(SIGPIPE, &caller_, nullptr);
  }
  pipeSignalCaught(const pipeSignalCaught&) = delete;
  pipeSignalCaught& operator=(const pipeSignalCaught&) = delete;

 private:
  struct sigaction caller_ = {};
  bool installed_ = false;
};

// The run behind main, for one command line.
Outcome command(const std::vector<std::string>& args) {
  FlagSet fs(args.empty() ? std::string() : args[0]);
  const Options opt = registerOptions(fs);
  if (Stop s = parseCommandLine(fs, args)) return ended(*s);
  if (*opt.version) {
    printfStdout("zsync v%s\n", kVersion);
    return ended(0);
  }
  if (fs.args().size() != 1) {
    writeStderr(usageErrorText(fs));
    return ended(3);
  }

  httpclient::Options transportOptions;
  transportOptions.insecureSkipVerify = *opt.noCheckCertificate;
  httpbasic::Client client(transportOptions);
  client.AuthByHost = std::move(*opt.auth);
  client.UserAgent = kUserAgent;
  if (Stop s = transfer(client, opt, fs.args()[0])) return ended(*s);
  return Outcome{true, 0};
}

}  // namespace

Outcome main(const std::vector<std::string>& args) {
  // Where a thread is started or a large table is allocated, a shortage is
  // turned into the run's own error. A small allocation that fails
  // anywhere else still ends the run as a failure, not by an abort: the
  // unwinding releases the target's lock and drops a working file that has
  // no name yet, and a ".part" file stays for the next run.
  try {
    return command(args);
  } catch (const std::bad_alloc&) {
    writeStderr("out of memory\n");
  } catch (const std::system_error& e) {
    printfStderr("%s\n", e.what());
  }
  return ended(1);
}

}  // namespace deltamend::zsync

extern "C" int ZsyncMain(int argc, char** argv) {
  using namespace deltamend::zsync;
  // First of all, before any file or socket could take the number of a
  // closed standard descriptor and receive the run's messages.
  if (const int err = deltamend::OpenStandardDescriptors()) {
    printfStderr("%s\n", deltamend::Error::FromErrno(err, "open", "/dev/null").message().c_str());
    exitProcess(1);
  }
  // A reader of the run's output that goes away must not end the run half
  // way (after the rename, before the modification time, say): the lost
  // lines are dropped and the run goes on.
  const pipeSignalCaught caught;
  if (argv == nullptr || argc < 1 || argc > (1 << 30)) {
    writeStderr("ZsyncMain: invalid argument vector\n");
    exitProcess(3);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; i++) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  writeStdout(argumentLine(args));
  const Outcome outcome = main(args);
  if (!outcome.completed) exitProcess(outcome.status);
  return 0;
}
