// The state of one transfer: the target that the control file describes, the
// engine state that knows which blocks are in hand, and the working file.
//
// Life of a run: NewFromControlFile; seeds through NewSeedSink; RenameFile
// to the ".part" name; FetchRemainingBlocks; Finalize. After Finalize has
// passed its completeness test only GetTargetFilename may be called.
//
// One transfer per target at a time: a Syncer holds an exclusive lock on its
// target (the lock file LockFilename beside it) from NewFromControlFile until
// Abandon or its end, and every file named after the target (the ".part"
// file, the working file's own ".zs-new" name, the backup, the target
// itself) is touched only under that lock.
#ifndef DELTAMEND_SYNCER_H_
#define DELTAMEND_SYNCER_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control_file_parse.h"
#include "internal/base/error.h"
#include "internal/base/file_lock.h"
#include "internal/base/io.h"
#include "internal/base/work_file.h"
#include "internal/http/http.h"
#include "internal/rcksum/prefix_digest.h"
#include "internal/rcksum/rcksum.h"
#include "internal/rcksum/seed_sink.h"

namespace deltamend {

// Status values.
inline constexpr int StatusEmpty = 0;
inline constexpr int StatusPartial = 1;
inline constexpr int StatusComplete = 2;

// Naming errors of NewFromControlFile.
extern const Error ErrFilenameRejected;  // "filename from zsync control file was rejected"
extern const Error
    ErrNoTargetFilename;  // "no target filename supplied or defined by the control file"
// Another Syncer, in this or another process, holds the target's lock. It
// comes wrapped as "cannot update <target>: " and this text.
extern const Error ErrTargetBusy;  // "another run is working on the same target"
// Finalize could not keep the old target under the name given for it: the
// old file and the verified one are under the names they had before. The
// message reads "unable to back up old file <target>, <why the old file
// could not be moved>".
extern const Error ErrOldTargetNotMoved;  // "the old target could not be moved aside"
// Something other than a regular file (or a symbolic link to one) stands
// under the target's name. It comes wrapped as "cannot update <target>: "
// and this text.
extern const Error ErrTargetNotRegular;  // "not a regular file"

// An inclusive range of target bytes still needed.
struct ByteRange {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// How the caller names the target (see NewFromControlFile).
struct TargetOptions {
  std::string OutputDir;
  std::string RequiredPrefix;
  std::string FallbackFilename;
  std::string OverrideFilename;
};

// Download progress events, with the attempt's URL entry as written in the
// control file. Called on the caller's thread only.
inline constexpr int FetchStarted = 0;
inline constexpr int FetchFinished = 1;
using FetchProgressFunc = std::function<void(const std::string& url, int event, const Error& err)>;

class Syncer {
 public:
  // Parses the control file (parseControlFile, whose errors come back
  // unchanged), settles the target name, creates the working file (0600) in
  // OutputDir and takes the target's lock. When something other than a
  // regular file (or a link to one) stands under the target's name, it
  // fails with ErrTargetNotRegular before anything is created. The working
  // file has no name on disk until RenameFile (or Finalize) gives it one,
  // so a run that ends before, however it ends, leaves nothing behind; in
  // messages it goes by the target's name with ".part" appended. Where the
  // file system refuses unnamed files, or an unnamed file could not be
  // named later (no /proc), it is created under a name of its own instead:
  // the target's name with ".zs-new" appended (see LockFilename for names
  // too long for that), which the next Syncer on the target removes once it
  // holds the lock (see Abandon).
  // When another run holds the lock it fails at once with ErrTargetBusy
  // (wrapped with the target's name) and leaves nothing behind: no file of
  // the target is touched. The stream is not closed.
  static Result<std::unique_ptr<Syncer>> NewFromControlFile(Reader& controlFile,
                                                            const TargetOptions& opts);

  // The lock file of a target path: the path with ".zs-lock" appended. A
  // name too long for that keeps a prefix of itself and a digest of the
  // whole name instead, so every target that can exist has a lock file.
  static std::string LockFilename(const std::string& targetPath);

  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;
  // Abandons the transfer (see Abandon).
  ~Syncer();

  // Ends a transfer that will not be finished: a working file that was
  // never renamed goes (no later run could find it; an unnamed one goes
  // with its descriptor, one created under its ".zs-new" name is removed),
  // one that was renamed stays (the ".part" file is what the next run
  // resumes from), and the target's lock is let go. The file stays open,
  // so the queries still work; nothing else may be called afterwards. A
  // second call does nothing.
  void Abandon();

  // --- queries (syncer.cc) ---
  // (bytes known, bytes in all), whole blocks. Any thread. Takes the engine lock.
  std::pair<int64_t, int64_t> Progress();
  // StatusEmpty, StatusPartial or StatusComplete. Any thread.
  int Status();
  const std::string& GetTargetFilename() const { return targetFilename_; }
  // The engine's counters; only while no scan or submission runs.
  rcksum::Stats RStats() const;
  // A scanner for one seed stream; the callback may be empty.
  std::unique_ptr<rcksum::SeedSink> NewSeedSink(std::function<void(int64_t)> progress);
  // Missing byte ranges, ascending; only while no scan or submission runs.
  std::vector<ByteRange> NeededByteRanges() const;

  // --- target data and finalisation (syncer.cc) ---
  // Verifies and writes the blocks read from stream, starting at offset (a
  // multiple of the block size). Returns the bytes taken and an error.
  Result<int64_t> SubmitTargetData(int64_t offset, Reader& stream);
  // Gives the working file the name newName, replacing a file of that name;
  // on success it is known under newName. Fails with "rename <current name>
  // <newName>: <reason>", or, for a working file without a name whose own
  // ".zs-new" name cannot be taken, "link <current name> <target>.zs-new:
  // <reason>"; either leaves the file as it was.
  Error RenameFile(const std::string& newName);
  // Truncates, checks the whole-file digest, moves into place, sets the
  // modification time. Returns the path of the verified file (or of the
  // working file, when the check did not pass) with the result. What is
  // moved into place is the file that was checked: when the name no longer
  // leads to the open file (someone else replaced it), nothing is moved and
  // an error is returned. A working file that never got its ".part" name
  // gets it first.
  //
  // Nothing moves before the check has passed. Then a file under the
  // target's name is replaced, or, when keepOldAs is given, kept there:
  // what stands under keepOldAs goes (a file, an empty folder), and the old
  // file becomes a second name of the target (a hard link) before the
  // verified file takes the target's name. Where no link can be made, the
  // two names are swapped in one step, so that the target's name holds the
  // old file or the verified one at every moment, and the old file goes on
  // to keepOldAs; where names cannot be swapped, the old file is renamed
  // away first and put back when the verified one cannot follow. So on
  // success the target holds the verified file and keepOldAs the old one.
  // On failure the old file is back under the target's name and the
  // verified file under its own (ErrOldTargetNotMoved, when the old file
  // could not go to keepOldAs), except where putting things back failed
  // too: the message then ends in "; the old file could not be put back
  // and is in <path>", and the returned path is where the verified file is.
  Result<std::string> Finalize(const std::string& keepOldAs = {});

  // --- download (target_fetch.cc) ---
  // Downloads the missing blocks from the control file's URLs. Returns the
  // bytes taken in all attempts and an error.
  Result<int64_t> FetchRemainingBlocks(HTTPRequester& client, const std::string& referer,
                                       const FetchProgressFunc& progress);

  // Read access for the front end and tests.
  int64_t fileLength() const { return fileLength_; }
  int64_t blockSize() const { return blockSize_; }
  const std::vector<std::string>& urls() const { return urls_; }
  // The working file's path: the ".part" name it goes by in messages until
  // RenameFile, then the one it got, and the target's after Finalize has
  // moved it there.
  const std::string& currentFilename() const { return workFile_.file().name(); }

 private:
  // Takes over what the control file describes; no working file yet.
  explicit Syncer(ControlFile&& control);

  Result<int64_t> fetchRemainingBlocksFromURL(HTTPRequester& client, const std::string& url,
                                              const std::string& referer);
  // Finalize's last step: the checked file takes the target's name, and
  // the old one goes to keepOldAs (see Finalize). verifiedInPlace: the run
  // fails, but the verified file holds the target's name.
  struct Placed {
    Error err;
    bool verifiedInPlace = false;
  };
  Placed moveIntoPlace(const std::string& keepOldAs);
  Result<int64_t> fetchRange(const std::shared_ptr<CancelSignal>& cancel, HTTPRequester& client,
                             const std::string& target, int64_t start, int64_t end);

  std::unique_ptr<rcksum::RcksumState> rs_;
  int64_t fileLength_ = 0;
  int64_t blocks_ = 0;
  int64_t blockSize_ = 0;
  std::string checksum_;
  uint64_t checksumMethod_ = 0;
  std::vector<std::string> urls_;
  WorkFile workFile_;
  // The whole-file digest of the known start of the working file, worked
  // out while the rest arrives; none when there is no digest to check.
  std::unique_ptr<rcksum::PrefixDigest> digest_;
  FileLock lock_;
  std::string targetFilename_;
  struct timespec mtime_ = {0, 0};  // zero: none
  bool hasMtime_ = false;
};

}  // namespace deltamend

#endif  // DELTAMEND_SYNCER_H_
