// The site most runs of the front end update from: a folder served by a
// real nginx that holds the target under the name "app", beside control
// files for it.
#ifndef DELTAMEND_TESTS_CMD_ZSYNC_SERVED_APP_H_
#define DELTAMEND_TESTS_CMD_ZSYNC_SERVED_APP_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace deltamend::testing {

// Writes target into site as "app" and starts nginx with site as its
// document root. The caller checks ok() on the result before using it.
std::unique_ptr<NginxServer> ServeApp(const TempDir& site, const std::string& target);

// The control file of target under the name "app" that lists urls, with
// every other option as ControlOptions leaves it.
std::string AppControlFile(const std::string& target, std::vector<std::string> urls);

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_CMD_ZSYNC_SERVED_APP_H_
