#include "launcher/home_removal.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "bridge/desktop.hpp"
#include "bridge/runner.hpp"

namespace launcher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

removalOutcome failedWith(const std::error_code& ec) {
  return removalFailed(base::systemError("", ec.value()));
}

}  // namespace

bool somethingAt(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

removalOutcome removeFolder(const std::string& path) {
  if (!somethingAt(path)) return {removal::absent};
  std::error_code ec;
  // remove_all takes a link itself and never walks into one.
  fs::remove_all(path, ec);
  if (ec) return failedWith(ec);
  return {removal::removed};
}

removalOutcome removeUserSettings(std::string_view domain) {
  bridge::cmdResult r =
      bridge::run(30s, bridge::desktopTool("defaults"), {"delete", std::string(domain)});
  if (!r.err) return {removal::removed};
  // "Domain (DOMAIN) not found." and status 1: the user never had a value of it.
  const auto* failed = base::findPayload<bridge::cmdError>(r.err);
  if (failed && failed->code == 1 && base::contains(failed->output, "not found"))
    return {removal::absent};
  return removalFailed(r.err);
}

removalOutcome removeSupportFolder(const std::string& path, const std::string& lockPath,
                                   bool wasThere) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return {removal::absent};
  if (ec) return failedWith(ec);
  if (status.type() != fs::file_type::directory) {
    // Not the folder the launcher makes (a link, a file): it goes, and nothing behind it.
    if (!fs::remove(path, ec)) return failedWith(ec);
    return {wasThere ? removal::removed : removal::absent};
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != fs::path(lockPath)) entries.push_back(it->path());
  }
  if (ec) return failedWith(ec);
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return failedWith(ec);
  }
  // Last the lock, while it is still held, then the folder: a launch that starts from
  // here on makes both anew, and finds nothing of the old ones.
  if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT)
    return removalFailed(base::systemError("", errno));
  if (::rmdir(path.c_str()) != 0) return removalFailed(base::systemError("", errno));
  return {wasThere ? removal::removed : removal::absent};
}

}  // namespace launcher
