// What a run needs around the transfer: the default target name and the
// prefix that a name from the control file must begin with, the guard on the
// -k path, the control file itself, and the name of the previous target's
// backup.
// Nothing here prints; failures are returned.
#ifndef DELTAMEND_CMD_ZSYNC_FILES_H_
#define DELTAMEND_CMD_ZSYNC_FILES_H_

#include <memory>
#include <string>

#include "control_file_fetch.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/path.h"
#include "internal/http/http.h"

namespace deltamend::zsync {

// Whether a status query on path succeeds (symbolic links followed): the
// name exists, whatever kind of entry it is.
bool exists(const std::string& path);

// Everything before the last element, cleaned lexically ("." when there is
// no slash).
std::string dirName(const std::string& path);

// The default target name for a control file's location (a URL with scheme
// and host, or a path): its last path element without one ".zsync" ending.
std::string getFilenameBase(const std::string& location);

// The leading run of Unicode letters and numbers of getFilenameBase.
std::string getFilenamePrefix(const std::string& location);

// Refuses a -k path that names an existing file whose first line does not
// start with "zsync:", so that saving the control file cannot overwrite it.
Error checkSuppliedControlFilename(const std::string& path);

struct ControlFileSource {
  std::unique_ptr<ReadCloser> reader;  // read, then closed by the caller
  std::string base;                    // base for relative URLs in the file
  Error err;
  // A fetched control file for the -k path, to be kept there once the run
  // holds its target (see ControlFileCopy).
  ControlFileCopy copy = {};
};

// An existing local name is opened as the control file (base: the -u value);
// anything else is fetched over HTTP with the -k copy and -u as Referer; a
// fresh copy comes back as `copy`, not yet at the -k path.
ControlFileSource getZsyncControlFile(HTTPRequester& client, const std::string& location,
                                      const std::string& savePath, const std::string& url);

// The name under which a run keeps the old target (see Syncer::Finalize):
// path with ".zs-old" appended.
std::string backupFilename(const std::string& path);

}  // namespace deltamend::zsync

#endif  // DELTAMEND_CMD_ZSYNC_FILES_H_
