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
#include "internal/rcksum/block_pipeline.h"

namespace deltamend {

const Error ErrFilenameRejected = Error::New("filename from zsync control file was rejected");
const Error ErrNoTargetFilename =
    Error::New("no target filename supplied or defined by the control file");
const Error ErrTargetBusy = Error::New("another run is working on the same target");
const Error ErrOldTargetNotMoved = Error::New("the old target could not be moved aside");
const Error ErrTargetNotRegular = Error::New("not a regular file");

namespace {

constexpr std::string_view kLockSuffix = ".zs-lock";
// The working file's own name where it needs one before its ".part" name.
constexpr std::string_view kWorkSuffix = ".zs-new";

// targetPath with suffix appended. A name too long for that keeps a prefix
// of itself and a digest of the whole name instead, so every target that
// can exist has such a name, and different long names get different ones.
std::string siblingName(const std::string& targetPath, std::string_view suffix) {
  const size_t slash = targetPath.rfind('/');
  const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view base = std::string_view(targetPath).substr(baseStart);
  if (base.size() + suffix.size() <= NAME_MAX) return targetPath + std::string(suffix);
  // The start of the whole name's SHA-1: different long names sharing the
  // kept prefix get different names (the one of every name is stable).
  digest::Hasher hasher(digest::kSHA1);
  hasher.Update({reinterpret_cast<const uint8_t*>(base.data()), base.size()});
  uint8_t sum[digest::kMaxSize];
  hasher.Final(sum);
  const std::string digest = "-" + HexEncode({sum, 8});
  const size_t keep = NAME_MAX - suffix.size() - digest.size();
  return targetPath.substr(0, baseStart + keep) + digest + std::string(suffix);
}

// "unable to move <from> to <to>: <cause>", the form of every failure to
// put the verified file in place.
Error notPlaced(const std::string& from, const std::string& to, const std::string& cause) {
  return Error::Format("unable to move %s to %s: %s", from.c_str(), to.c_str(), cause.c_str());
}

// Fails with ErrTargetNotRegular (wrapped with the path) when something
// other than a regular file, or a symbolic link to one, stands under path.
// A missing name, a link that leads nowhere, and a name that cannot be
// looked at pass: what comes later reports those as it always did.
Error checkTargetKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Error();
  return Error::Wrap("cannot update " + path, ErrTargetNotRegular);
}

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
  return siblingName(targetPath, kLockSuffix);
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
  // Before anything is created: a folder, a device or a pipe under the
  // target's name is not the user's old version of the file, and the end
  // of the run would move it aside or replace it.
  if (Error err = checkTargetKind(s->targetFilename_)) return {nullptr, err};

  // In messages the working file goes by the ".part" name it will have,
  // which points the user at the right folder (a write error on a full
  // disk, say). Its own name, where it needs one before that, is named
  // after the target, so that the next run on the target can remove what
  // a killed run left there.
  const std::string shownName = s->targetFilename_ + ".part";
  const std::string ownName = siblingName(s->targetFilename_, kWorkSuffix);
  // Without a name until the run reaches its ".part" step: a run killed
  // while it reads seeds (a Ctrl-C at the notice, a full disk) leaves
  // nothing. Made before the lock, so that an output folder that cannot be
  // written to fails as "failed to create temporary file".
  Result<WorkFile> created = WorkFile::CreateUnnamed(dir, 0600, shownName, ownName);
  const auto createFailed = [&dir](const Error& err) {
    return Error::Wrap(Sprintf("failed to create temporary file in %s", dir.c_str()), err);
  };
  if (created.err) return {nullptr, createFailed(created.err)};
  s->workFile_ = std::move(created.value);
  // From here on a failure returns s, whose end takes the working file away.
  //
  // The lock comes before anything named after the target is read or
  // written: two runs on one target would otherwise replace each other's
  // ".part" file and could put one's unverified file in place.
  const std::string lockName = LockFilename(s->targetFilename_);
  Result<FileLock> lock = FileLock::TryAcquire(lockName);
  if (lock.err.Is(ErrLockHeld)) {
    return {nullptr, Error::Wrap("cannot update " + s->targetFilename_, ErrTargetBusy)};
  }
  if (lock.err) return {nullptr, Error::Wrap("failed to lock " + lockName, lock.err)};
  s->lock_ = std::move(lock.value);
  // A file under the own name is what a run killed before its ".part" step
  // left (or one killed between linking its file there and renaming it);
  // the run that holds the lock now is the only one that uses the name.
  ::unlink(ownName.c_str());
  if (!s->workFile_.is_open()) {
    // No unnamed file here (FAT, exFAT), or none that could be named later
    // (no /proc): a named one from the start.
    created = WorkFile::CreateNamed(ownName, 0600, shownName);
    if (created.err) return {nullptr, createFailed(created.err)};
    s->workFile_ = std::move(created.value);
  }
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

Result<std::string> Syncer::Finalize(const std::string& keepOldAs) {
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

  // A working file that never got its ".part" name gets it now, so that
  // what follows goes by name alone, and a failure leaves the verified file
  // where the next run resumes from it.
  Error cause;
  if (workFile_.unnamed()) cause = workFile_.MoveTo(targetFilename_ + ".part");
  // The rename goes by name, the check above by the open file: the two must
  // be the same file, or the file put in place would be one nobody checked.
  // The target's lock keeps other runs away; this catches anything else
  // that swapped the file under its name.
  struct stat opened, named;
  if (cause) {
    // Not named: nothing more is tried.
  } else if (::fstat(workFile_.file().fd(), &opened) != 0) {
    cause = Error::FromErrno(errno, "stat", currentFilename());
  } else if (::lstat(currentFilename().c_str(), &named) != 0) {
    cause = Error::FromErrno(errno, "stat", currentFilename());
  } else if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    cause = Error::New("the file under that name is not the one that was verified");
  } else {
    const Placed placed = moveIntoPlace(keepOldAs);
    if (placed.err) {
      // Where the verified file ended up under the target's name although
      // the run fails, it goes by that name from now on.
      if (placed.verifiedInPlace) workFile_.file().set_name(targetFilename_);
      return {currentFilename(), placed.err};
    }
  }
  if (cause) {
    return {currentFilename(), notPlaced(currentFilename(), targetFilename_, cause.message())};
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

Syncer::Placed Syncer::moveIntoPlace(const std::string& keepOldAs) {
  const std::string from = currentFilename();
  const std::string& to = targetFilename_;
  const auto notMoved = [&](const std::string& cause) {
    return Placed{
        Error::Of(ErrOldTargetNotMoved, "unable to back up old file " + to + ", " + cause), false};
  };
  const auto renameErr = [](int errnum, const std::string& a, const std::string& b) {
    return Error::FromErrno(errnum, "rename", a + " " + b);
  };
  const auto notPlacedHere = [&](const std::string& cause) {
    return Placed{notPlaced(from, to, cause), false};
  };
  const auto leftIn = [](const std::string& where) {
    return "; the old file could not be put back and is in " + where;
  };

  // No old file to keep: none asked for, or no file under the target's
  // name (a link that leads nowhere counts as none, and is replaced).
  struct stat old;
  if (keepOldAs.empty() || ::stat(to.c_str(), &old) != 0 || ::lstat(to.c_str(), &old) != 0) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return notPlacedHere(renameErr(errno, from, to).message());
    }
    return {};
  }
  // Checked when the run began; checked again, as whatever stands there
  // now is what would be moved aside.
  if (Error err = checkTargetKind(to)) return {err, false};
  // Whatever stands under the backup name goes (an older backup, an empty
  // folder); if it cannot, keeping the old file there fails below and says
  // why.
  if (::unlink(keepOldAs.c_str()) != 0) ::rmdir(keepOldAs.c_str());

  // A second name for the old file, so the target's name keeps it until the
  // verified one takes its place in one step.
  if (::link(to.c_str(), keepOldAs.c_str()) == 0) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return notPlacedHere(renameErr(errno, from, to).message());
    }
    return {};
  }
  // No second name (no hard links on the file system, or a target of
  // another user under protected hard links): the two names are swapped in
  // one step, so that the target's name holds the old file or the verified
  // one at every moment, and the old file goes on to the backup name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat swapped;
    const bool same = ::lstat(from.c_str(), &swapped) == 0 && swapped.st_dev == old.st_dev &&
                      swapped.st_ino == old.st_ino;
    std::string moveErr;
    if (!same) {
      // Something outside the lock put another entry under the target's
      // name since it was looked at: that is not what gets moved aside.
      moveErr = to + " was replaced while it was being moved";
    } else if (::rename(from.c_str(), keepOldAs.c_str()) == 0) {
      return {};
    } else {
      moveErr = renameErr(errno, to, keepOldAs).message();
    }
    // Back as before: the run fails with the old target in place. The two
    // names were swapped a moment ago under the target's lock, so swapping
    // them back fails only if something outside the lock moved them since.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      return notMoved(moveErr);
    }
    // The verified file holds the target's name, the old one the working
    // file's.
    return {Error::New("unable to back up old file " + to + ", " + moveErr + leftIn(from)), true};
  }
  // The swap failed, mostly because the file system has no such operation
  // (FAT and exFAT, which have no hard links either, among them). The old
  // file goes first and the verified one follows, so for a moment the name
  // stands empty; anything else that refused the swap refuses these renames
  // too, and the run fails as it would have.
  if (::rename(to.c_str(), keepOldAs.c_str()) != 0) {
    return notMoved(renameErr(errno, to, keepOldAs).message());
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const std::string cause = renameErr(errno, from, to).message();
    if (::rename(keepOldAs.c_str(), to.c_str()) == 0) return notPlacedHere(cause);
    return notPlacedHere(cause + leftIn(keepOldAs));
  }
  return {};
}

}  // namespace deltamend
