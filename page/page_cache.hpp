// The local copy of the page: refreshed from the publisher on every start when that
// works, the stored copy used when it does not. Only the very first start needs the
// internet.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "page/page_url.hpp"

namespace page {

// Where and how the page is fetched. The program uses the defaults; tests point it at
// a stand-in with its own CA and shorter limits.
struct pageSource {
  std::string url = kPageUrl;
  std::string caFile;  // empty: the system's trust store
  // A teacher with a copy should not wait long for a refresh; without one there is
  // nothing to open, so a slow network gets more time.
  std::chrono::milliseconds limitWithCopy{8000};
  std::chrono::milliseconds limitWithoutCopy{20000};
};

// Success when a copy is at htmlPath() afterwards, fresh or old. A refresh that is no
// whole web page (empty or white space only, of another type, larger than 128 MiB, or
// where only the connection's end marked the end: cut off, or without the document's
// start before its end tag) fails like an unreachable server: the old copy stays.
base::error ensurePage(const pageSource& source = {});

}  // namespace page
