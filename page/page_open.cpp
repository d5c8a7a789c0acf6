#include "page/page_open.hpp"

#include <sys/stat.h>

#include "bridge/desktop.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace page {

std::vector<std::string> browserCandidates() {
  return {"/Applications/Firefox.app",
          runtime::joinPath({runtime::homeDir(), "Applications", "Firefox.app"})};
}

base::error openPage() {
  return openPage(browserCandidates());
}

base::error openPage(const std::vector<std::string>& candidates) {
  const std::string html = runtime::htmlPath();
  for (const std::string& app : candidates) {
    struct stat st;
    if (::stat(app.c_str(), &st) != 0) continue;
    // A Firefox that cannot take the page (damaged, blocked by the system) is no
    // reason to give up while another browser may still show it.
    base::error err = bridge::openWithApplication(app, html);
    if (!err) return {};
    runtime::logf(texts::couldNotOpenPageIn, app, err);
  }
  if (base::error err = bridge::openDocument(html))
    return base::wrap(err, texts::couldNotOpenPage());
  return {};
}

}  // namespace page
