#include "page/page_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/full_fsync.hpp"
#include "base/http_client.hpp"
#include "base/unique_fd.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"

namespace page {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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
    int fd = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      failure_ = base::systemError("klarte ikke å opprette " + tmp_, e);
      return false;
    }
    fd_.reset(fd);
    created_ = true;
    return true;
  }

  bool append(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of nothing would loop for ever; the system gives no reason for it.
        int e = n < 0 ? errno : EIO;
        failure_ = base::systemError("klarte ikke å skrive " + tmp_, e);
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
    if (!created_)
      return fail(base::newError(fmt::format("serveren svarte med status {}", result.status)));
    if (base::error err = base::fullFsync(fd_.get()))
      return fail(base::wrap(err, fmt::format("klarte ikke å skrive {} til disken", tmp_)));
    // close() reports what the file system could only tell at the end (a full network
    // share, say). After EINTR the descriptor is gone either way, and the data is
    // already on disk.
    if (::close(fd_.release()) != 0 && errno != EINTR) {
      int e = errno;
      return fail(base::systemError("klarte ikke å lukke " + tmp_, e));
    }
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      int e = errno;
      return fail(base::systemError("klarte ikke å flytte " + tmp_ + " til " + target_, e));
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
};

}  // namespace

base::error ensurePage(const pageSource& source) {
  const std::string html = runtime::htmlPath();
  const bool haveCopy = exists(html);

  base::httpClient client(
      {haveCopy ? source.limitWithCopy : source.limitWithoutCopy, source.caFile});
  pageDownload download(html);
  base::httpResult result = client.send(
      {"GET", source.url, {}, ""}, [&](long status) { return download.begin(status); },
      [&](std::string_view piece) { return download.append(piece); });
  base::error why = download.finish(result);
  if (!why) {
    runtime::logf("Lagret {}", html);
    return {};
  }
  if (!haveCopy) {
    // The dialog keeps to the plain words; the log keeps the reason for whoever helps.
    runtime::logf("Fikk ikke lastet ned fjelltavlaren.html: {}", why);
    return base::newError(
        "klarte ikke å laste ned fjelltavlaren.html. Internett trengs første gang Fjelltavlaren "
        "startes");
  }
  runtime::logf("Bruker lagret fjelltavlaren.html (fikk ikke oppdatert: {})", why);
  return {};
}

}  // namespace page
