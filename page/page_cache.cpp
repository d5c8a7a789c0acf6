#include "page/page_cache.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/http_client.hpp"
#include "base/replaced_file.hpp"
#include "base/text.hpp"
#include "runtime/paths.hpp"
#include "runtime/proxy_in_use.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace page {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// White space as HTML counts it.
bool isHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A server-chosen text shown in the log: printable ASCII only, and short.
std::string shown(std::string_view text) {
  constexpr std::size_t kMost = 80;
  std::string out;
  for (char c : text.substr(0, kMost)) out += c >= ' ' && c <= '~' ? c : '?';
  if (text.size() > kMost) out += "…";
  return out;
}

// A page larger than this is no page of ours: a server that sends without end must not
// fill the disk, nor become the page if it stops in time.
constexpr std::uint64_t kMaxPageBytes = 128ull * 1024 * 1024;

// Whether `text` holds the start of an HTML document, `<html` or `<!doctype html` in
// any case.
bool holdsPageStart(std::string_view text) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    for (std::string_view start : {std::string_view("<html"), std::string_view("<!doctype html")}) {
      if (base::toLower(text.substr(at, start.size())) == start) return true;
    }
  }
  return false;
}

// Why a body whose Content-Type is `contentType` is no web page, or success. A missing
// type says nothing either way; a maintenance page's JSON error is no page.
base::error notAPage(std::string_view contentType) {
  std::string_view value = base::trim(contentType);
  if (value.empty()) return {};
  std::string type = base::toLower(base::trim(value.substr(0, value.find(';'))));
  if (type == "text/html" || type == "application/xhtml+xml") return {};
  return base::newError(texts::pageNotHtml(shown(type.empty() ? value : type)));
}

// The body goes straight to the temporary file as it arrives, so a page of any size
// costs no more memory than libcurl's own buffer, and the copy at htmlPath is touched
// only by the final rename.
class pageDownload {
 public:
  explicit pageDownload(std::string target) : file_(std::move(target)) {}

  // Before the first body byte: only a 200 gets a file, anything else ends the exchange.
  bool begin(long status) {
    if (status != 200) return false;
    failure_ = file_.open();
    begun_ = !failure_;
    return begun_;
  }

  bool append(std::string_view piece) {
    if (bytes_ + piece.size() > kMaxPageBytes) {
      failure_ = base::newError(texts::pageTooLarge(kMaxPageBytes / (1024 * 1024)));
      return false;
    }
    noteStart(piece);
    noteEnd(piece);
    failure_ = file_.write(piece);
    return !failure_;
  }

  // Why there is no fresh copy at the target, or success once it is in place.
  base::error finish(const base::httpResult& result) {
    if (failure_) return fail(failure_);
    if (result.err) return fail(result.err);
    if (!begun_) return fail(base::newError(texts::serverStatus(result.status)));
    // A worse copy never replaces a good one.
    if (base::error err = notAPage(result.contentType)) return fail(err);
    if (lastWord_.empty()) return fail(base::newError(texts::pageEmpty()));
    if (result.closeDelimited && !endsAsAPage()) return fail(base::newError(texts::pageCutShort()));
    // Only the end marks a whole page there, so a page must be there before it too.
    if (result.closeDelimited && !sawStart_) return fail(base::newError(texts::pageNotWhole()));
    return file_.commit();
  }

 private:
  base::error fail(base::error why) {
    // A half-written file must never be mistaken for the page.
    file_.discard();
    return why;
  }

  // Looks for the document's start until it is found; `startTail_` keeps the bytes
  // before this piece that a start broken across pieces may begin in.
  void noteStart(std::string_view piece) {
    if (sawStart_) return;
    std::string across = startTail_;
    across.append(piece.substr(0, kStartTail));
    sawStart_ = holdsPageStart(across) || holdsPageStart(piece);
    keepTail(startTail_, piece, kStartTail);
  }

  // When only the connection's end marks the body's end, a cut connection looks like
  // that end; the page's own closing tag, after optional white space, then tells a
  // whole page. Only the last 7 bytes before the trailing white space are kept.
  void noteEnd(std::string_view piece) {
    bytes_ += piece.size();
    std::size_t last = piece.size();
    while (last > 0 && isHtmlSpace(piece[last - 1])) --last;
    if (last == 0) {
      keepTail(trailingSpace_, piece);
      return;
    }
    keepTail(lastWord_, trailingSpace_);
    keepTail(lastWord_, piece.substr(0, last));
    trailingSpace_.clear();
    keepTail(trailingSpace_, piece.substr(last));
  }

  static void keepTail(std::string& tail, std::string_view more, std::size_t most = kTail) {
    if (more.size() >= most) {
      tail.assign(more.substr(more.size() - most));
      return;
    }
    tail += more;
    if (tail.size() > most) tail.erase(0, tail.size() - most);
  }

  bool endsAsAPage() const { return base::toLower(lastWord_) == "</html>"; }

  base::replacedFile file_;
  bool begun_ = false;   // a 200 came, and the file for it was made
  base::error failure_;  // a failure on this side, which ends the exchange quietly
  static constexpr std::size_t kTail = 7;  // the length of "</html>"
  std::uint64_t bytes_ = 0;
  // One less than the length of "<!doctype html": a start cut anywhere is seen whole.
  static constexpr std::size_t kStartTail = 13;
  bool sawStart_ = false;
  std::string startTail_;
  std::string lastWord_;       // the body's last bytes before its trailing white space
  std::string trailingSpace_;  // the trailing white space so far, its last bytes only
};

}  // namespace

base::error ensurePage(const pageSource& source) {
  const std::string html = runtime::htmlPath();
  const bool haveCopy = exists(html);

  // The Mac's network settings, when no variable names a proxy: the page is the
  // launcher's one request that leaves the Mac.
  base::httpClient client(
      {.timeout = haveCopy ? source.limitWithCopy : source.limitWithoutCopy,
       .caFile = source.caFile,
       .chooseProxy = [](std::string_view url) { return runtime::runsProxy().proxyFor(url); }});
  pageDownload download(html);
  base::httpResult result = client.send(
      {.method = "GET", .url = source.url}, [&](long status) { return download.begin(status); },
      [&](std::string_view piece) { return download.append(piece); });
  base::error why = download.finish(result);
  if (!why) {
    runtime::logf(texts::pageSaved, html);
    return {};
  }
  if (!haveCopy) {
    // The dialog keeps to the plain words; the log keeps the reason for whoever helps.
    runtime::logf(texts::pageNotDownloadedLog, why);
    return base::newError(texts::pageNotDownloaded());
  }
  runtime::logf(texts::usingStoredPage, why);
  return {};
}

}  // namespace page
