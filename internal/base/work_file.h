// A file that is written in full before it takes a name.
//
// Where the file system allows it, a WorkFile is created without any name
// (O_TMPFILE): until MoveTo gives it one it is reached only through its
// descriptor, and the kernel removes it together with the last descriptor,
// however the process ends (SIGKILL included). An unnamed file can be named
// later only through /proc/self/fd, so where that does not lead to it (no
// /proc) it is not made unnamed. Where either fails, the file is created
// under a name of its own instead; that name is removed by Discard (and by
// the destructor) unless MoveTo has replaced it, so only a process that dies
// without unwinding can leave it.
//
// MoveTo links an unnamed file under its own name first (a link cannot
// replace an existing file) and renames that over the destination, so the
// destination always holds either its old file or the complete new one.
//
// The name of its own is either drawn afresh (Create: a random name that no
// one else has) or one fixed name (CreateUnnamed and CreateNamed) that the
// caller keeps for itself, under a lock of its own, so that a later holder
// of that lock knows the name and can remove what a killed holder left.
#ifndef DELTAMEND_INTERNAL_BASE_WORK_FILE_H_
#define DELTAMEND_INTERNAL_BASE_WORK_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace deltamend {

class WorkFile {
 public:
  // Draws a candidate path for a name of the file's own, in the folder the
  // file was created in. Called again while candidates are taken.
  using NameSource = std::function<std::string()>;

  WorkFile() = default;
  // Discards (see Discard), then closes.
  ~WorkFile();
  WorkFile(WorkFile&& other) noexcept;
  WorkFile& operator=(WorkFile&& other) noexcept;
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  // Creates an empty file in dir, open for reading and writing, with
  // permissions mode less the umask. Unnamed where possible; its File then
  // goes by shownName in messages ("write <shownName>: ..."). Otherwise it
  // is created exclusively under the first free candidate of names (up to
  // 10000 draws) and goes by that name. Fails with "open <name>: <reason>",
  // the name being shownName or the last candidate tried.
  static Result<WorkFile> Create(const std::string& dir, mode_t mode, const std::string& shownName,
                                 NameSource names);

  // Creates an unnamed file in dir as Create does, whose name of its own
  // (for MoveTo) will be ownName, a path in dir. Where no unnamed file can
  // be made, or made and named later, returns a closed WorkFile and no
  // error: the caller then uses CreateNamed. Fails with "open <shownName>:
  // <reason>" where a named file would fail just the same.
  static Result<WorkFile> CreateUnnamed(const std::string& dir, mode_t mode,
                                        const std::string& shownName, const std::string& ownName);
  // Creates the file exclusively under ownName (nothing may stand there),
  // going by shownName in messages until MoveTo. Fails with "open <ownName>:
  // <reason>".
  static Result<WorkFile> CreateNamed(const std::string& ownName, mode_t mode,
                                      const std::string& shownName);

  bool is_open() const { return file_.is_open(); }
  File& file() { return file_; }
  const File& file() const { return file_; }
  // True while the file has no name on disk.
  bool unnamed() const { return unnamed_; }

  // Gives the file the name dest, replacing whatever file is there. On
  // success the file goes by dest. A failure leaves the file as it was
  // (unnamed, or under its name) and reads as the one rename the caller
  // asked for: "rename <own name> <dest>: <reason>", where the own name is
  // the file's name in messages for a file of drawn names that got none.
  // An unnamed file that cannot be linked under its fixed own name (a folder
  // in the way) fails at that step instead: "link <name in messages> <own
  // name>: <reason>".
  Error MoveTo(const std::string& dest);

  // Removes the name the file was created under where it could not be
  // unnamed, unless MoveTo has replaced it. The file stays open. Does
  // nothing for an unnamed file, after MoveTo, or a second time.
  void Discard();

  // For tests: Create and CreateUnnamed behave as on a file system that
  // refuses unnamed files while refuse is true.
  static void RefuseUnnamedForTesting(bool refuse);

 private:
  WorkFile(File file, bool unnamed, std::string createdName, std::string ownName, NameSource names);

  File file_;
  bool unnamed_ = false;
  // The name the file was created under where it could not be unnamed,
  // until MoveTo replaces it; removed by Discard.
  std::string createdName_;
  // The fixed name of its own that an unnamed file is linked under on its
  // way to MoveTo's destination; empty where names_ draws one.
  std::string ownName_;
  NameSource names_;
};

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_WORK_FILE_H_
