/*
 * Writes a target into a folder that nginx serves as its document root, and builds that target's
 * control file under the name "app".
 */
#include "tests/cmd/zsync/served_app.h"

#include <utility>

#include "tests/support/control_writer.h"

namespace deltamend::testing {

std::unique_ptr<NginxServer> ServeApp(const TempDir& site, const std::string& target) {
  WriteFileOrDie(site.Join("app"), target);
  return std::make_unique<NginxServer>(NginxOptions{.docRoot = site.path()});
}

std::string AppControlFile(const std::string& target, std::vector<std::string> urls) {
  ControlOptions opts;
  opts.filename = "app";
  // Since urls arrives by value, moving it leaves the caller's list as it was.
  opts.urls = std::move(urls);
  return MakeControlFile(target, opts);
}

}  // namespace deltamend::testing
