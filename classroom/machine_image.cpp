#include "classroom/machine_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/full_fsync.hpp"
#include "classroom/folder_trust.hpp"
#include "classroom/machine_vouch.hpp"
#include "classroom/package_stream.hpp"
#include "classroom/sha256.hpp"
#include "runtime/host_capacity.hpp"
#include "runtime/paths.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

constexpr size_t kCopySize = 1024 * 1024;

struct [[nodiscard]] copied {
  int64_t bytes = 0;
  std::string sha256;
  base::error err;
};

base::error writeAll(int fd, const char* data, size_t n, std::string_view name) {
  for (size_t at = 0; at < n;) {
    ssize_t w = ::write(fd, data + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::systemError(texts::couldNotWriteFile(name), errno);
    at += static_cast<size_t>(w);
  }
  return {};
}

// `from` to its end into `to`, summed as it passes: the bytes written are the bytes
// hashed. Never more than `limit` bytes: a file that grows is not the one described.
copied copySumming(int from, int to, std::string_view name, int64_t limit) {
  copied out;
  classroom::sha256 hash;
  std::vector<char> buf(kCopySize);
  for (;;) {
    ssize_t got = ::read(from, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out.err = base::systemError(texts::couldNotReadNamed(name), errno);
      return out;
    }
    if (got == 0) break;
    out.bytes += got;
    if (out.bytes > limit) {
      out.err = base::wrap(base::newError(std::string(texts::say(texts::id::grewWhileRead))),
                           texts::quotedName(name));
      return out;
    }
    hash.update(buf.data(), static_cast<size_t>(got));
    if (base::error e = writeAll(to, buf.data(), static_cast<size_t>(got), name)) {
      out.err = e;
      return out;
    }
  }
  out.sha256 = hash.hexDigest();
  return out;
}

// Podman 5.x and 6.x name the download after the digest of the disk artifact's manifest
// in their registry: "<64 hex>.raw.zst". Nothing for 4.9's upstream names.
std::string manifestOfDownload(const std::string& path, const machineImageSource& source) {
  if (source.kind.disk == "qemu") return {};
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string hex = name.substr(0, name.size() - source.suffix.size());
  return isSha256Hex(hex) ? std::string(kDigestPrefix) + hex : std::string();
}

// 4.9's download keeps the name Fedora CoreOS gave it, which its build metadata knows.
std::string upstreamOfDownload(const std::string& path, const machineImageSource& source) {
  if (source.kind.disk != "qemu") return {};
  const std::string name = path.substr(path.rfind('/') + 1);
  return parseCoreosDiskName(name) ? name : std::string();
}

base::error makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return {};
  return base::systemError(texts::couldNotMake(path), errno);
}

// The private folder, open: made 0700 where it is missing, and refused where it is a
// link or belongs to someone else, who could swap the copy under the launcher.
base::error openPrivateFolder(const std::string& path, base::UniqueFd& out) {
  const std::string caches = runtime::parentDir(path);
  if (base::error e = makeFolder(runtime::parentDir(caches), 0755)) return e;
  if (base::error e = makeFolder(caches, 0755)) return e;
  if (base::error e = makeFolder(path, 0700)) return e;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::systemError(texts::couldNotOpen(path), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::systemError(texts::couldNotReadPath(path), errno);
  if (st.st_uid != ::geteuid()) return base::newError(texts::folderOfAnotherUser(path));
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return base::systemError(texts::couldNotCloseFolder(path), errno);
  out = std::move(fd);
  return {};
}

}  // namespace

privateMachineImage::privateMachineImage(base::UniqueFd dir, std::string dirPath, std::string name)
    : dir_(std::move(dir)),
      dirPath_(std::move(dirPath)),
      name_(std::move(name)),
      onSignal_([fd = dir_.get(), name = name_] { (void)::unlinkat(fd, name.c_str(), 0); }) {}

privateMachineImage::~privateMachineImage() {
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);  // gone already is as good
}

void removeLeftoverMachineImages(const std::string& privateDir) {
  base::UniqueFd dir(::open(privateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Absent, a link, or someone else's: nothing of ours to remove there.
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(privateDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const std::string& name : names) {
    // Only the copies, by the names they are made under: regular files "maskin-…".
    if (name.rfind("maskin-", 0) != 0) continue;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    (void)::unlinkat(dir.get(), name.c_str(), 0);
  }
}

std::string privateCacheDir() {
  return runtime::joinPath({runtime::homeDir(), "Library", "Caches", "Fjelltavlaren"});
}

std::string machineImageFileName(const machineImageKind& kind, std::string_view suffix) {
  return fmt::format("maskin-{}-{}-{}{}", kind.podman, kind.disk, kind.arch, suffix);
}

machineImageCopy copyMachineImage(const classroomPackage& package, const machineImageKind& kind,
                                  const std::string& privateDir, const diskVouch& vouch,
                                  const bridge::progressTick& tick) {
  const packageMachine* entry = package.index.machineFor(kind.podman, kind.disk, kind.arch);
  if (!entry) {
    return {nullptr, base::newError(texts::noMachineImageFor(kind.podman, kind.disk, kind.arch))};
  }
  openedFile source = openInFolder(package.dirFd.get(), entry->File);
  if (source.err) return {nullptr, source.err};
  if (source.bytes != entry->Bytes) {
    return {nullptr,
            base::newError(texts::sizeNotAsIndexSays(entry->File, source.bytes, entry->Bytes))};
  }
  // Before the copy: a disk nobody vouches for is not worth minutes of reading a stick.
  if (base::error why = vouch(*entry, onlyRootMayChange(source.fd.get())))
    return {nullptr, why, true};
  base::UniqueFd dir;
  if (base::error e = openPrivateFolder(privateDir, dir)) return {nullptr, e};
  runtime::byteCount free = runtime::freeDiskSpace(privateDir);
  if (!free.err && free.bytes < static_cast<uint64_t>(entry->Bytes)) {
    return {nullptr, base::newError(texts::noRoomForMachineImage(privateDir))};
  }
  const std::string name = entry->File;
  (void)::unlinkat(dir.get(), name.c_str(), 0);  // one a start that was cut off left
  base::UniqueFd copy(::openat(dir.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) {
    return {nullptr, base::systemError(texts::couldNotMake(privateDir + "/" + name), errno)};
  }
  // From here the owner removes the copy on every path but success.
  auto image = std::make_unique<privateMachineImage>(std::move(dir), privateDir, name);
  if (base::error e = copyFromPackage(std::move(source.fd), copy.get(), entry->File, entry->Bytes,
                                      entry->Sha256, tick))
    return {nullptr, e};
  // The copy's bytes are those pakke.json describes: read once, summed and counted.
  return {std::move(image), {}};
}

base::error copyFromPackage(base::UniqueFd from, int to, const std::string& name, int64_t bytes,
                            const std::string& sha256, const bridge::progressTick& tick) {
  auto stream = std::make_shared<packageStream>(std::move(from), name, bytes, sha256, false);
  return bridge::drainSource(
      stream,
      [&](std::string_view piece) { return writeAll(to, piece.data(), piece.size(), name); }, tick);
}

savedMachineImage saveMachineImage(int to, std::string_view partialName, const std::string& file,
                                   const machineImageSource& source) {
  savedMachineImage out;
  // The newest download: an older one left beside it belongs to an earlier release.
  std::string newest;
  struct timespec newestTime {};
  for (const std::string& dir : source.cacheDirs) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= source.suffix.size() ||
          name.compare(name.size() - source.suffix.size(), source.suffix.size(), source.suffix) !=
              0)
        continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        continue;
#ifdef __APPLE__
      const struct timespec mtime = st.st_mtimespec;
#else
      const struct timespec mtime = st.st_mtim;
#endif
      if (newest.empty() || mtime.tv_sec > newestTime.tv_sec ||
          (mtime.tv_sec == newestTime.tv_sec && mtime.tv_nsec > newestTime.tv_nsec)) {
        newest = it->path().string();
        newestTime = mtime;
      }
    }
    if (!newest.empty()) break;  // the machine's own provider first
  }
  if (newest.empty()) return out;
  out.found = true;
  base::UniqueFd from(::open(newest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) {
    out.err = base::systemError(texts::couldNotOpen(newest), errno);
    return out;
  }
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.err = base::newError(texts::notARegularFile(newest));
    return out;
  }
  copied c = copySumming(from.get(), to, newest, static_cast<int64_t>(st.st_size));
  if (c.err) {
    out.err = c.err;
    return out;
  }
  if (base::error e = base::fullFsync(to)) {
    out.err = wrap(e, texts::couldNotSave(partialName));
    return out;
  }
  out.entry = {.Podman = source.kind.podman,
               .Disk = source.kind.disk,
               .Arch = source.kind.arch,
               .File = file,
               .Bytes = c.bytes,
               .Sha256 = c.sha256,
               .Manifest = manifestOfDownload(newest, source),
               .Upstream = upstreamOfDownload(newest, source)};
  return out;
}

}  // namespace classroom
