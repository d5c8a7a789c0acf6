#include "page/page_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/full_fsync.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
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
  explicit pageDownload(std::string target) : target_(std::move(target)), tmp_(target_ + ".tmp") {}
  ~pageDownload() { discard(); }
  pageDownload(const pageDownload&) = delete;
  pageDownload& operator=(const pageDownload&) = delete;

  // Before the first body byte: only a 200 gets a file, anything else ends the exchange.
  bool begin(long status) {
    if (status != 200) return false;
    // Whatever is at the temporary path goes first: written through, a link left there
    // would aim the page at another file, and the rename would then put the link itself
    // in the page's place. The new file must then be ours alone, made by this open.
    if (::unlink(tmp_.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      // Not ours to remove. macOS says EPERM for a directory, which tells less.
      struct stat st;
      if (::lstat(tmp_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
      failure_ = base::systemError(texts::couldNotCreateFile(tmp_), e);
      return false;
    }
    int fd = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      failure_ = base::systemError(texts::couldNotCreateFile(tmp_), e);
      return false;
    }
    fd_.reset(fd);
    created_ = true;
    return true;
  }

  bool append(std::string_view piece) {
    if (bytes_ + piece.size() > kMaxPageBytes) {
      failure_ = base::newError(texts::pageTooLarge(kMaxPageBytes / (1024 * 1024)));
      return false;
    }
    noteStart(piece);
    noteEnd(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of nothing would loop for ever; the system gives no reason for it.
        int e = n < 0 ? errno : EIO;
        failure_ = base::systemError(texts::couldNotWriteFile(tmp_), e);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Why there is no fresh copy at the target, or success once it is in place.
  base::error finish(const base::httpResult& result) {
    if (failure_) return fail(failure_);
    if (result.err) return fail(result.err);
    if (!created_) return fail(base::newError(texts::serverStatus(result.status)));
    // A worse copy never replaces a good one.
    if (base::error err = notAPage(result.contentType)) return fail(err);
    if (lastWord_.empty()) return fail(base::newError(texts::pageEmpty()));
    if (result.closeDelimited && !endsAsAPage()) return fail(base::newError(texts::pageCutShort()));
    // Only the end marks a whole page there, so a page must be there before it too.
    if (result.closeDelimited && !sawStart_) return fail(base::newError(texts::pageNotWhole()));
    if (base::error err = base::fullFsync(fd_.get()))
      return fail(base::wrap(err, texts::couldNotWriteToDisk(tmp_)));
    // close() reports what the file system could only tell at the end (a full network
    // share, say). After EINTR the descriptor is gone either way, and the data is
    // already on disk.
    if (::close(fd_.release()) != 0 && errno != EINTR) {
      int e = errno;
      return fail(base::systemError(texts::couldNotCloseFile(tmp_), e));
    }
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      int e = errno;
      return fail(base::systemError(texts::couldNotMoveFile(tmp_, target_), e));
    }
    created_ = false;
    // Makes the rename itself survive a power cut. The new copy is in place already,
    // and some file systems refuse to sync a directory, so a failure here changes
    // nothing about which copy the launcher opens.
    int dir = ::open(runtime::parentDir(target_).c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
      base::UniqueFd owner(dir);
      (void)base::fullFsync(dir);
    }
    return {};
  }

 private:
  base::error fail(base::error why) {
    discard();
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

  // A half-written file must never be mistaken for the page.
  void discard() {
    fd_.reset();
    if (created_) ::unlink(tmp_.c_str());
    created_ = false;
  }

  std::string target_;
  std::string tmp_;
  base::UniqueFd fd_;
  bool created_ = false;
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
