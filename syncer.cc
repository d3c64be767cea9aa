// The life of one transfer: construction from a control file, target data
// from the download, finalisation, and the queries put to it meanwhile.
#include "syncer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/hex.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/zeroed_buffer.h"
#include "internal/digest/digest.h"
#include "internal/random/random.h"
#include "internal/rcksum/block_pipeline.h"

namespace deltamend {

const Error ErrFilenameRejected = Error::New("filename from zsync control file was rejected");
const Error ErrNoTargetFilename =
    Error::New("no target filename supplied or defined by the control file");
const Error ErrTargetBusy = Error::New("another run is working on the same target");
const Error ErrOldTargetNotMoved = Error::New("the old target could not be moved aside");

namespace {

constexpr std::string_view kLockSuffix = ".zs-lock";

// Bytes past the target's last block belong to no block, so the response
// that carries them is not what was asked for. The call stops with an error
// rather than dropping them silently: the blocks in front stay known, and the
// fault shows up against the URL that sent them instead of being taken for a
// good answer.
Error beyondTarget(int64_t block, int64_t blockSize) {
  return Error::Format("received data beyond the end of the target (offset %lld)",
                       static_cast<long long>(block * blockSize));
}

// Target data in blocks too large for the pipeline: one block at a time
// through one buffer.
Result<int64_t> submitOneByOne(rcksum::RcksumState& rs, int64_t blocks, int64_t blockSize,
                               int64_t offset, Reader& stream) {
  const size_t size = static_cast<size_t>(blockSize);
  // Pages of the block buffer cost memory only once data fills them, so a
  // huge block size with little data behind it stays cheap.
  Result<ZeroedBuffer> zb = ZeroedBuffer::New(size);
  if (zb.err) return {0, zb.err};
  uint8_t* const buf = zb.value.data();
  size_t highWater = 0;  // bytes of buf ever written; the rest is still zero
  int64_t count = 0;
  Error pending;  // an error that arrived together with a block's last bytes
  for (int64_t block = offset / blockSize;; ++block) {
    size_t got = 0;
    Error err = pending;
    if (!err) {
      const ReadResult rr = ReadUntilFull(stream, std::span<uint8_t>(buf, size));
      got = rr.n;
      err = rr.err;
    }
    highWater = std::max(highWater, got);
    if (got == size) {
      if (block >= blocks) return {count, beyondTarget(block, blockSize)};
      Error serr =
          rs.SubmitBlocks(std::span<const uint8_t>(buf, size), static_cast<rcksum::BlockID>(block),
                          static_cast<rcksum::BlockID>(block));
      count += blockSize;
      if (serr) return {count, serr};
      pending = err;
      continue;
    }
    if (!err.Is(ErrEOF)) return {count, err};
    if (got == 0) return {count, Error()};
    if (block != blocks - 1) return {count, ErrUnexpectedEOF};
    std::memset(buf + got, 0, highWater - got);
    Error serr =
        rs.SubmitBlocks(std::span<const uint8_t>(buf, size), static_cast<rcksum::BlockID>(block),
                        static_cast<rcksum::BlockID>(block));
    return {count + static_cast<int64_t>(got), serr};
  }
}

}  // namespace

Syncer::Syncer(ControlFile&& control)
    : rs_(std::move(control.rs)),
      fileLength_(control.fileLength),
      blocks_(control.blocks),
      blockSize_(control.blockSize),
      checksum_(std::move(control.checksum)),
      checksumMethod_(control.checksumMethod),
      urls_(std::move(control.urls)),
      targetFilename_(std::move(control.targetFilename)),
      mtime_(control.mtime),
      hasMtime_(control.hasMtime) {}

Syncer::~Syncer() { Abandon(); }

void Syncer::Abandon() {
  if (digest_) digest_->Stop();
  workFile_.Discard();
  lock_.Release();
}

std::string Syncer::LockFilename(const std::string& targetPath) {
  const size_t slash = targetPath.rfind('/');
  const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view base = std::string_view(targetPath).substr(baseStart);
  if (base.size() + kLockSuffix.size() <= NAME_MAX) {
    return targetPath + std::string(kLockSuffix);
  }
  // The start of the whole name's SHA-1: different long names sharing the
  // kept prefix get different lock files (the one of every name is stable).
  digest::Hasher hasher(digest::kSHA1);
  hasher.Update({reinterpret_cast<const uint8_t*>(base.data()), base.size()});
  uint8_t sum[digest::kMaxSize];
  hasher.Final(sum);
  const std::string digest = "-" + HexEncode({sum, 8});
  const size_t keep = NAME_MAX - kLockSuffix.size() - digest.size();
  return targetPath.substr(0, baseStart + keep) + digest + std::string(kLockSuffix);
}

Result<std::unique_ptr<Syncer>> Syncer::NewFromControlFile(Reader& controlFile,
                                                           const TargetOptions& opts) {
  ControlFile control;
  if (Error err = parseControlFile(controlFile, control)) return {nullptr, err};
  std::unique_ptr<Syncer> s(new Syncer(std::move(control)));

  std::string name;
  if (!opts.OverrideFilename.empty()) {
    name = opts.OverrideFilename;
  } else if (!s->targetFilename_.empty()) {
    name = BaseName(s->targetFilename_);
    // ".", ".." and "/" name no file inside the output directory; taking
    // them would aim the target at a directory outside the caller's choice.
    // No file name that a publisher means holds a control character (an
    // escape sequence, a line break); such a name would mislead every
    // listing and terminal that shows it.
    if (name == "." || name == ".." || name == "/" ||
        std::any_of(s->targetFilename_.begin(), s->targetFilename_.end(), IsControlASCII) ||
        name.compare(0, opts.RequiredPrefix.size(), opts.RequiredPrefix) != 0) {
      return {nullptr, ErrFilenameRejected};
    }
  } else if (!opts.FallbackFilename.empty()) {
    name = opts.FallbackFilename;
  } else {
    return {nullptr, ErrNoTargetFilename};
  }
  // An empty OutputDir means the current directory, as it does for the
  // working file below (never the file system's root).
  const std::string dir = opts.OutputDir.empty() ? "." : opts.OutputDir;
  s->targetFilename_ = CleanPath(dir + "/" + name);

  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  auto names = [prefix] {
    return prefix + "rcksum-" + std::to_string(random::Intn(int64_t{1} << 32));
  };
  // Without a name until the run reaches its ".part" step: a run killed
  // while it reads seeds (a Ctrl-C at the notice, a full disk) would
  // otherwise leave a file that no later run reads or removes.
  Result<WorkFile> created = WorkFile::Create(dir, 0600, names(), names);
  if (created.err) {
    return {nullptr, Error::Wrap(Sprintf("failed to create temporary file in %s", dir.c_str()),
                                 created.err)};
  }
  s->workFile_ = std::move(created.value);
  // From here on a failure returns s, whose end takes the working file away.
  //
  // The lock comes before anything named after the target is read or
  // written: two runs on one target would otherwise replace each other's
  // ".part" file and could put one's unverified file in place. Taking it
  // after the working file keeps the messages for an output folder that
  // cannot be written to as they were.
  const std::string lockName = LockFilename(s->targetFilename_);
  Result<FileLock> lock = FileLock::TryAcquire(lockName);
  if (lock.err.Is(ErrLockHeld)) {
    return {nullptr, Error::Wrap("cannot update " + s->targetFilename_, ErrTargetBusy)};
  }
  if (lock.err) return {nullptr, Error::Wrap("failed to lock " + lockName, lock.err)};
  s->lock_ = std::move(lock.value);
  s->rs_->SetTargetFile(&s->workFile_.file());
  if (Error err = s->rs_->Prepare()) return {nullptr, err};
  if (!s->checksum_.empty() && digest::Available(s->checksumMethod_)) {
    // Blocks known from the file's start on are hashed while seeds are
    // scanned and blocks downloaded, so that Finalize has only the rest to
    // read.
    s->digest_ = std::make_unique<rcksum::PrefixDigest>(s->workFile_.file(), s->checksumMethod_,
                                                        s->blockSize_, s->fileLength_);
    rcksum::PrefixDigest* d = s->digest_.get();
    s->rs_->SetPrefixWatcher([d](rcksum::BlockID known) {
      if (known < 0) {
        d->Invalidate();
      } else {
        d->Advance(known);
      }
    });
  }
  return {std::move(s), Error()};
}

std::pair<int64_t, int64_t> Syncer::Progress() {
  // Once Finalize has let the engine go, every block was known.
  int64_t missing = rs_ ? rs_->BlocksTodo() : 0;
  return {(blocks_ - missing) * blockSize_, blocks_ * blockSize_};
}

int Syncer::Status() {
  int64_t missing = rs_ ? rs_->BlocksTodo() : 0;
  if (missing == blocks_) return StatusEmpty;
  if (missing > 0) return StatusPartial;
  return StatusComplete;
}

rcksum::Stats Syncer::RStats() const { return rs_ ? rs_->GetStats() : rcksum::Stats{}; }

std::unique_ptr<rcksum::SeedSink> Syncer::NewSeedSink(std::function<void(int64_t)> progress) {
  return rs_->NewSeedSink(std::move(progress));
}

std::vector<ByteRange> Syncer::NeededByteRanges() const {
  std::vector<ByteRange> out;
  if (!rs_) return out;
  for (const rcksum::blockIDPair& run :
       rs_->NeededBlockRanges(0, static_cast<rcksum::BlockID>(blocks_ - 1))) {
    int64_t end = (static_cast<int64_t>(run.End) + 1) * blockSize_ - 1;
    out.push_back({static_cast<int64_t>(run.Start) * blockSize_, std::min(end, fileLength_ - 1)});
  }
  return out;
}

Result<int64_t> Syncer::SubmitTargetData(int64_t offset, Reader& stream) {
  if (offset < 0 || offset % blockSize_ != 0) {
    Panic(Sprintf("misaligned data block passed as target data (%lld, blocksize %lld)",
                  static_cast<long long>(offset), static_cast<long long>(blockSize_)));
  }
  if (blockSize_ > rcksum::BlockPipeline::kGroupBytes) {
    return submitOneByOne(*rs_, blocks_, blockSize_, offset, stream);
  }
  // Groups of blocks are read while the groups before are checksummed on
  // the shared workers; they reach the engine in stream order, and nothing
  // behind a failing block is written. The outcome is that of handing in one
  // block at a time: the count covers the blocks handed in up to the first
  // failure, and a failing block wins over anything the stream did later.
  const size_t size = static_cast<size_t>(blockSize_);
  rcksum::BlockPipeline pipe(*rs_, static_cast<rcksum::BlockID>(offset / blockSize_));
  for (int64_t block = offset / blockSize_;;) {
    if (pipe.Failed()) return pipe.Finish();
    Result<std::span<uint8_t>> room = pipe.NextBuffer();
    if (room.err) {
      Result<int64_t> done = pipe.Finish();
      return {done.value, done.err ? done.err : room.err};
    }
    std::span<uint8_t> buf = room.value;
    const ReadResult rr = ReadUntilFull(stream, buf);
    const size_t got = rr.n;
    const Error err = rr.err;
    int64_t whole = static_cast<int64_t>(got / size);
    const size_t tail = got % size;
    const bool beyond = whole > blocks_ - block;
    if (beyond) whole = std::max<int64_t>(0, blocks_ - block);
    // A stream that ends inside the target's last block: the block is
    // filled up with zeros, and only the bytes read count.
    const bool shortLast = !beyond && tail > 0 && err.Is(ErrEOF) && block + whole == blocks_ - 1;
    if (shortLast) std::memset(buf.data() + got, 0, size - tail);
    const bool final = beyond || static_cast<bool>(err);
    pipe.Submit(whole + (shortLast ? 1 : 0), shortLast ? static_cast<int64_t>(tail) : blockSize_,
                final);
    block += whole;
    if (!final) continue;
    Result<int64_t> done = pipe.Finish();
    if (done.err || shortLast) return done;
    if (beyond) return {done.value, beyondTarget(block, blockSize_)};
    if (!err.Is(ErrEOF)) return {done.value, err};
    if (tail > 0) return {done.value, ErrUnexpectedEOF};
    return {done.value, Error()};
  }
}

Error Syncer::RenameFile(const std::string& newName) { return workFile_.MoveTo(newName); }

Result<std::string> Syncer::Finalize(const std::string& moveOldTo) {
  if (rs_ && rs_->BlocksTodo() > 0) return {currentFilename(), Error::New("file is not complete")};
  rs_.reset();
  if (digest_) digest_->Stop();

  if (Error err = workFile_.file().Truncate(fileLength_)) {
    return {currentFilename(), Error::Wrap("failed to truncate file", err)};
  }
  if (Error err = workFile_.file().Seek(0, SEEK_SET).err) {
    return {currentFilename(), Error::Wrap("failed to verify target file", err)};
  }
  if (!checksum_.empty()) {
    if (!digest::Available(checksumMethod_))
      return {currentFilename(), Error::New("checksum mismatch")};
    // The start of the file may have been hashed already, as it was known;
    // the rest is read here.
    digest::Hasher h = digest_ ? digest_->TakeHasher() : digest::Hasher(checksumMethod_);
    const int64_t hashed = digest_ ? digest_->hashed() : 0;
    if (hashed > 0) {
      if (Error err = workFile_.file().Seek(hashed, SEEK_SET).err) {
        return {currentFilename(), Error::Wrap("failed to verify target file", err)};
      }
    }
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      ReadResult rr = workFile_.file().Read(buf);
      h.Update(std::span<const uint8_t>(buf.data(), rr.n));
      if (rr.err.Is(ErrEOF)) break;
      if (rr.err) return {currentFilename(), Error::Wrap("failed to read file", rr.err)};
    }
    uint8_t sum[digest::kMaxSize];
    const size_t len = h.Final(sum);
    if (!EqualFoldASCII(HexEncode(std::span<const uint8_t>(sum, len)), checksum_))
      return {currentFilename(), Error::New("checksum mismatch")};
  }

  // The rename goes by name, the check above by the open file: the two must
  // be the same file, or the file put in place would be one nobody checked.
  // The target's lock keeps other runs away; this catches anything else
  // that swapped the file under its name. A file that never got a name is
  // named from its descriptor, so it is the checked one by construction.
  struct stat opened, named;
  Error cause;
  if (workFile_.unnamed()) {
    cause = workFile_.MoveTo(targetFilename_);
  } else if (::fstat(workFile_.file().fd(), &opened) != 0) {
    cause = Error::FromErrno(errno, "stat", currentFilename());
  } else if (::lstat(currentFilename().c_str(), &named) != 0) {
    cause = Error::FromErrno(errno, "stat", currentFilename());
  } else if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    cause = Error::New("the file under that name is not the one that was verified");
  } else {
    cause = moveIntoPlace(moveOldTo);
    if (cause.Is(ErrOldTargetNotMoved)) return {currentFilename(), cause};
  }
  if (cause) {
    return {currentFilename(),
            Error::Format("unable to move %s to %s: %s", currentFilename().c_str(),
                          targetFilename_.c_str(), cause.message().c_str())};
  }
  workFile_.file().set_name(targetFilename_);
  Error closeErr = workFile_.file().Close();

  if (hasMtime_) {
    if (Error err = SetModTime(currentFilename(), mtime_)) {
      // The message holds the target's path, which may come from outside.
      WriteUnbuffered(STDERR_FILENO,
                      SprintfEscaped("warning: failed to set mtime: %s\n", err.message().c_str()));
    }
  }
  return {currentFilename(), closeErr};
}

Error Syncer::moveIntoPlace(const std::string& moveOldTo) {
  const std::string& from = workFile_.file().name();
  const std::string& to = targetFilename_;
  struct stat st;
  if (moveOldTo.empty() || ::lstat(to.c_str(), &st) != 0) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error::FromErrno(errno, "rename", from + " " + to);
    }
    return Error();
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    // The verified file has the target's name; the old one stands under the
    // working file's name on its way to moveOldTo.
    if (::rename(from.c_str(), moveOldTo.c_str()) == 0) return Error();
    // Back as before: the run fails with the old target in place. The two
    // names were swapped a moment ago under the target's lock, so swapping
    // them back fails only if something outside the lock moved them since.
    ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    return ErrOldTargetNotMoved;
  }
  // The swap failed, mostly because the file system has no such operation
  // (FAT and exFAT, which have no hard links either, among them). The old
  // file goes first and the verified one follows, so for a moment the name
  // stands empty; anything else that refused the swap refuses these renames
  // too, and the run fails as it would have.
  if (::rename(to.c_str(), moveOldTo.c_str()) != 0) return ErrOldTargetNotMoved;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const Error err = Error::FromErrno(errno, "rename", from + " " + to);
    ::rename(moveOldTo.c_str(), to.c_str());
    return err;
  }
  return Error();
}

}  // namespace deltamend
