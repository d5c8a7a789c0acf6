#include "classroom/package_maker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/full_fsync.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "bridge/runner.hpp"
#include "bridge/termination_signals.hpp"
#include "classroom/container_names.hpp"
#include "classroom/file_check.hpp"
#include "classroom/folder_trust.hpp"
#include "classroom/machine_image.hpp"
#include "classroom/model_archive.hpp"
#include "classroom/package_folder.hpp"
#include "classroom/package_index.hpp"
#include "runtime/host_capacity.hpp"
#include "runtime/local_time.hpp"
#include "runtime/paths.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

using namespace std::chrono_literals;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// The files this making writes in the package folder, by name in that folder (never by a
// path another account could redirect): removed on every path but success, by this
// object's end or, when the maker is ended by a signal, by the signal thread. Each step
// that puts a file in the folder holds the lock from before its system call until the
// file is on the list, so a signal's cleanup comes wholly before the file exists or
// after it is listed: never an archive on the stick that no pakke.json names.
class partialFiles {
 public:
  partialFiles(int dirFd, std::function<void(std::string_view)> inPlace)
      : dirFd_(dirFd), inPlace_(std::move(inPlace)), onSignal_([this] { removeAll(); }) {}
  ~partialFiles() { removeAll(); }
  partialFiles(const partialFiles&) = delete;
  partialFiles& operator=(const partialFiles&) = delete;

  // `name`, made new for writing: created, never opened over what is there. A leftover
  // of this user's own (a making that was cut off) goes first; anything else there (a
  // link, another account's file, a folder) makes the creation fail.
  base::UniqueFd create(const std::string& name, base::error& err) {
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::getuid())
      (void)::unlinkat(dirFd_, name.c_str(), 0);  // if it stays, the creation says so
    std::lock_guard<std::mutex> hold(lock_);
    int fd;
    do {
      fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      err = base::systemError(texts::couldNotMake(name), errno);
      return {};
    }
    base::UniqueFd made(fd);
    if (inPlace_) inPlace_(name);
    names_.push_back(name);
    return made;
  }

  // `from` (one of ours) under its own name `to`. Until the package is whole, `to` goes
  // again on failure unless `keepOnFailure` (an earlier package names the same file).
  base::error rename(const std::string& from, const std::string& to, bool keepOnFailure) {
    std::lock_guard<std::mutex> hold(lock_);
    if (::renameat(dirFd_, from.c_str(), dirFd_, to.c_str()) != 0)
      return base::systemError(texts::couldNotSave(to), errno);
    if (inPlace_) inPlace_(to);
    names_.erase(std::remove(names_.begin(), names_.end(), from), names_.end());
    if (!keepOnFailure) names_.push_back(to);
    return {};
  }

  // The last step, `from` into place as `to`, after which nothing is removed any more:
  // under the lock, so a signal's cleanup comes wholly before it or not at all.
  base::error renameLast(const std::string& from, const std::string& to, const std::string& shown) {
    std::lock_guard<std::mutex> hold(lock_);
    if (::renameat(dirFd_, from.c_str(), dirFd_, to.c_str()) != 0)
      return base::systemError(texts::couldNotSave(shown), errno);
    names_.clear();
    return {};
  }

  void remove(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    (void)::unlinkat(dirFd_, name.c_str(), 0);
    names_.erase(std::remove(names_.begin(), names_.end(), name), names_.end());
  }

 private:
  void removeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& n : names_) (void)::unlinkat(dirFd_, n.c_str(), 0);
    names_.clear();
  }

  int dirFd_;
  std::function<void(std::string_view)> inPlace_;
  std::mutex lock_;
  std::vector<std::string> names_;
  bridge::cleanupOnSignal onSignal_;
};

// The archive's own name: what it holds decides it, so a new package never reuses the
// name of a file an older pakke.json names with other content.
std::string ownName(std::string_view stem, std::string_view sha256) {
  return fmt::format("{}-{}.tar", stem, sha256.substr(0, 12));
}

std::string madeNow() {
  // strftime's %z is "+0100"; pakke.json writes the offset as RFC 3339 does.
  std::string t = runtime::localTimeText("%Y-%m-%dT%H:%M:%S%z");
  if (t.size() < 5) return t;
  return fmt::format("{}:{}", std::string_view(t).substr(0, t.size() - 2),
                     std::string_view(t).substr(t.size() - 2));
}

bridge::progressTick progressLines(const makerOutput& out, std::function<std::string()> line) {
  return {.interval = out.progressEvery,
          .onTick = [&out, line = std::move(line)](auto) { out.say(line()); }};
}

std::string progressText(int64_t sofar, int64_t total) {
  if (total > 0) return texts::bytesOf(sofar, total);
  return texts::bytesSoFar(sofar);
}

// Whether `folder` has room for `bytes`; an error that says so in the person's terms.
// A figure the system will not give skips the check: the write itself still fails.
base::error roomFor(const std::string& folder, std::string_view what, int64_t bytes) {
  runtime::byteCount free = runtime::freeDiskSpace(folder);
  if (free.err || static_cast<int64_t>(free.bytes) >= bytes) return {};
  return base::newError(texts::noRoomFor(what, folder, gigabytes(bytes),
                                         gigabytes(static_cast<int64_t>(free.bytes))));
}

// The image's size as podman tells it (unpacked; the archive is about as large), or 0.
int64_t imageSize(std::string_view reference) {
  auto [out, err] = bridge::runQuiet(
      60s, kPodman, {"image", "inspect", "--format", "{{.Size}}", std::string(reference)});
  if (err) return 0;
  std::string_view digits = base::trim(out);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  return ec == std::errc() && end == digits.data() + digits.size() ? size : 0;
}

// What a command wrote on its standard output, into a file of ours: summed as it passes,
// checked by `inspect` (when given) before a byte is written, flushed to disk at the end.
struct [[nodiscard]] streamedFile {
  int64_t bytes = 0;
  std::string sha256;
  base::error err;
};

streamedFile streamInto(int fd, const std::string& shown, const std::vector<std::string>& args,
                        int64_t expected, const makerOutput& out,
                        const std::function<base::error(std::string_view)>& inspect) {
  streamedFile f;
  classroom::sha256 hash;
  std::atomic<int64_t> written{0};
  base::error writeErr;
  bridge::commandStreams streams{.input = -1, .onData = [&](std::string_view piece) {
                                   if (!writeErr && inspect) writeErr = inspect(piece);
                                   for (size_t at = 0; !writeErr && at < piece.size();) {
                                     ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
                                     if (n < 0 && errno == EINTR) continue;
                                     if (n < 0) {
                                       writeErr = base::systemError(texts::couldNotWriteFile(shown),
                                                                    errno);
                                       break;
                                     }
                                     at += static_cast<size_t>(n);
                                   }
                                   if (writeErr) return false;
                                   hash.update(piece);
                                   written += static_cast<int64_t>(piece.size());
                                   return true;
                                 }};
  bridge::progressTick tick =
      progressLines(out, [&written, expected] { return progressText(written.load(), expected); });
  base::error ran = bridge::runStreaming(60min, kPodman, args, streams, tick).err;
  if (writeErr) {
    f.err = writeErr;
  } else if (ran) {
    f.err = ran;
  } else if (base::error e = base::fullFsync(fd)) {
    f.err = wrap(e, texts::couldNotSave(shown));
  }
  f.bytes = written.load();
  f.sha256 = hash.hexDigest();
  return f;
}

// The image, saved by its full reference so that a load gives it back by that name,
// from podman's standard output into the file: podman never opens a path in the folder.
base::error saveImage(int fd, const std::string& shown, const std::string& folder,
                      std::string_view reference, packageImage& image, const makerOutput& out) {
  if (base::error e = roomFor(folder, "Ollama", imageSize(reference))) return e;
  out.say(texts::savingOllama(image.Arch));
  streamedFile f = streamInto(
      fd, shown, {"save", "--format", "oci-archive", std::string(reference)}, 0, out, nullptr);
  if (f.err) return wrap(f.err, texts::couldNotSaveOllama());
  image.Bytes = f.bytes;
  image.Sha256 = f.sha256;
  return {};
}

// The model: its manifest's config and layers, streamed out of the container by tar
// straight into the file, summed and checked as it passes, never held in memory.
base::error saveModel(int fd, const std::string& shown, const std::string& folder,
                      packageModel& model, const makerOutput& out) {
  out.say(texts::readingManifest());
  auto [text, err] = bridge::runQuiet(
      60s, kPodman, {"exec", kContainer, "cat", fmt::format("{}/{}", kServerHome, kManifestPath)});
  if (err) return wrap(err, texts::couldNotReadManifest());
  decodedManifest manifest = decodeModelManifest(text);
  if (manifest.err) return manifest.err;
  std::vector<std::string> args{"exec",      kContainer, "tar", "-C",
                                kServerHome, "-cf",      "-",   kManifestPath};
  std::map<std::string, bool> named;
  // The tar's size: a 512-byte header for each entry, each padded to 512, then the end.
  auto entry = [](int64_t bytes) { return 512 + (bytes + 511) / 512 * 512; };
  int64_t expected = entry(static_cast<int64_t>(text.size())) + 2 * 512;
  for (const manifestBlob& b : manifest.manifest.blobs) {
    if (named[b.Digest]) continue;
    named[b.Digest] = true;
    args.push_back(blobPath(b.Digest));
    expected += entry(b.Size);
  }
  expected = (expected + 10239) / 10240 * 10240;  // tar writes whole records of 10 KiB
  // Before a byte is written: a stick too small should say so now, not after an hour.
  if (base::error e = roomFor(folder, texts::theModelLower(), expected)) return e;
  out.say(texts::savingModel(gigabytes(expected)));
  modelArchiveCheck archive;
  streamedFile f = streamInto(fd, shown, args, expected, out,
                              [&archive](std::string_view piece) { return archive.feed(piece); });
  if (f.err) {
    // A write that failed says so itself; a command that failed gets the step's context.
    return findPayload<bridge::cmdError>(f.err) ? wrap(f.err, texts::couldNotSaveModel()) : f.err;
  }
  if (base::error e = archive.finish()) return e;
  model.Name = kPackagedModel;
  model.Bytes = f.bytes;
  model.Sha256 = f.sha256;
  return {};
}

base::error writeAll(int fd, std::string_view text, const std::string& shown) {
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::systemError(texts::couldNotWriteFile(shown), errno);
    at += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string gigabytes(int64_t bytes) {
  std::string text = fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

namespace {

// The package folder, open: this user's (or root's), no link, and changeable by nobody
// else, or on a volume this user mounted. A folder made here gets 0755 whatever the
// umask says.
struct [[nodiscard]] openedFolder {
  base::UniqueFd fd;
  bool created = false;
  base::error err;
};

openedFolder openPackageFolder(int parentFd, const std::string& shown) {
  openedFolder f;
  f.created = ::mkdirat(parentFd, kPackageFolderName, kFolderMode) == 0;
  if (!f.created && errno != EEXIST) {
    f.err = base::systemError(texts::couldNotMake(shown), errno);
    return f;
  }
  const base::error refused = base::newError(texts::folderOthersMayChange(shown));
  int fd;
  do {
    fd = ::openat(parentFd, kPackageFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link, or something that is no folder, where the package folder should be.
    f.err = errno == ELOOP || errno == ENOTDIR
                ? refused
                : base::systemError(texts::couldNotOpen(shown), errno);
    return f;
  }
  f.fd.reset(fd);
  struct stat st {};
  if (f.created && ::fstat(fd, &st) == 0 && st.st_uid == ::getuid())
    (void)::fchmod(fd, kFolderMode);  // if it fails, the check below says so
  if (ownershipOf(fd, S_IWGRP | S_IWOTH) != ownership::ours) f.err = refused;
  return f;
}

// pakke.json, written beside and renamed into place: the one step that makes the new
// package the folder's, so a making cut off at any point leaves the old one or the new.
base::error writeIndex(int dirFd, partialFiles& files, const std::string& shown,
                       const packageIndex& index) {
  const std::string tmp = std::string(kIndexName) + ".tmp";
  base::error err;
  base::UniqueFd fd = files.create(tmp, err);
  if (err) return err;
  if (base::error e = writeAll(fd.get(), encodePackageIndex(index), shown + "/" + tmp)) return e;
  if (base::error e = base::fullFsync(fd.get()))
    return wrap(e, texts::couldNotSave(shown + "/" + tmp));
  fd.reset();
  if (base::error e = files.renameLast(tmp, kIndexName, shown + "/" + kIndexName)) return e;
  (void)base::fullFsync(dirFd);  // the rename itself; a share may refuse
  return {};
}

// The files an earlier pakke.json named and the new one does not: once the new one is
// in place nothing names them. Only this user's regular files go.
void removeUnnamed(int dirFd, const std::set<std::string>& earlier, const packageIndex& now) {
  std::set<std::string> named;
  for (const packageImage& i : now.Images) named.insert(i.File);
  if (now.Model) named.insert(now.Model->File);
  for (const packageMachine& m : now.Machines) named.insert(m.File);
  for (const std::string& name : earlier) {
    if (named.count(name)) continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::getuid())
      (void)::unlinkat(dirFd, name.c_str(), 0);  // one left stays unnamed, and harmless
  }
}

madePackage makeIn(int parentFd, const std::string& dir, std::string_view reference,
                   std::string_view arch, const makerOutput& out, const machineImageSource* machine,
                   bool& created) {
  madePackage made;
  made.dir = runtime::joinPath({dir, kPackageFolderName});
  openedFolder folder = openPackageFolder(parentFd, made.dir);
  created = folder.created;
  if (folder.err) {
    made.err = folder.err;
    return made;
  }
  const int dirFd = folder.fd.get();
  out.say(texts::makingPackage(made.dir));

  // An earlier package's image for the other arch stays, read from this folder that
  // passed; anything it says of this arch or of the model is replaced.
  packageIndex index;
  index.Format = kPackageFormat;
  std::set<std::string> earlierFiles;
  base::UniqueFd again(::dup(dirFd));
  if (again) {
    readPackage earlier = readPackageIn(std::move(again), made.dir);
    if (!earlier.err) {
      for (const packageImage& i : earlier.package.index.Images) {
        earlierFiles.insert(i.File);
        if (i.Arch != arch) index.Images.push_back(i);
      }
      if (earlier.package.index.Model) earlierFiles.insert(earlier.package.index.Model->File);
      index.Machines = earlier.package.index.Machines;
      for (const packageMachine& m : index.Machines) earlierFiles.insert(m.File);
    }
  }
  // What an earlier package names with the same content under the same own name is not
  // removed should this making fail.
  auto keptOnFailure = [&earlierFiles](const std::string& name) {
    return earlierFiles.count(name) > 0;
  };

  partialFiles partial(dirFd, out.fileInPlace);
  packageImage image{.Reference = std::string(reference),
                     .Arch = std::string(arch),
                     .Ollama = out.ollamaVersion,
                     .File = "",
                     .Bytes = 0,
                     .Sha256 = ""};
  const std::string imagePartial = fmt::format("ollama-{}.tar.partial", arch);
  {
    base::error err;
    base::UniqueFd fd = partial.create(imagePartial, err);
    if (!err)
      err = saveImage(fd.get(), made.dir + "/" + imagePartial, made.dir, reference, image, out);
    if (err) {
      made.err = err;
      return made;
    }
  }
  image.File = ownName(fmt::format("ollama-{}", arch), image.Sha256);
  if (base::error e = partial.rename(imagePartial, image.File, keptOnFailure(image.File))) {
    made.err = e;
    return made;
  }
  packageModel model;
  const std::string modelPartial = std::string(kModelArchiveName) + ".partial";
  {
    base::error err;
    base::UniqueFd fd = partial.create(modelPartial, err);
    if (!err) err = saveModel(fd.get(), made.dir + "/" + modelPartial, made.dir, model, out);
    if (err) {
      made.err = err;
      return made;
    }
  }
  model.File = ownName(kPackagedModel, model.Sha256);
  if (base::error e = partial.rename(modelPartial, model.File, keptOnFailure(model.File))) {
    made.err = e;
    return made;
  }
  if (machine) {
    const std::string file = machineImageFileName(machine->kind, machine->suffix);
    const std::string diskPartial = file + ".partial";
    base::error err;
    base::UniqueFd fd = partial.create(diskPartial, err);
    if (err) {
      made.err = err;
      return made;
    }
    out.say(texts::copyingMachineImage());
    savedMachineImage disk = saveMachineImage(fd.get(), diskPartial, file, *machine);
    if (disk.err) {
      made.err = disk.err;
      return made;
    }
    if (disk.found) {
      // Its own name too: the sum before the suffix.
      const std::string stem = file.substr(0, file.size() - machine->suffix.size());
      disk.entry.File =
          fmt::format("{}-{}{}", stem, disk.entry.Sha256.substr(0, 12), machine->suffix);
      if (base::error e =
              partial.rename(diskPartial, disk.entry.File, keptOnFailure(disk.entry.File))) {
        made.err = e;
        return made;
      }
      std::erase_if(index.Machines, [&](const packageMachine& m) {
        return m.Podman == disk.entry.Podman && m.Disk == disk.entry.Disk &&
               m.Arch == disk.entry.Arch;
      });
      index.Machines.push_back(disk.entry);
    } else {
      partial.remove(diskPartial);
      out.say(texts::machineImageNotKept());
    }
  }
  index.Images.push_back(image);
  index.Model = model;
  index.Made = madeNow();
  out.say(texts::writingIndex());
  if (base::error e = writeIndex(dirFd, partial, made.dir, index)) {
    made.err = e;
    return made;
  }
  removeUnnamed(dirFd, earlierFiles, index);
  for (const packageImage& i : index.Images) made.bytes += i.Bytes;
  made.bytes += model.Bytes;
  for (const packageMachine& m : index.Machines) made.bytes += m.Bytes;
  return made;
}

}  // namespace

madePackage makePackage(const std::string& dir, std::string_view reference, std::string_view arch,
                        const makerOutput& out, const machineImageSource* machine) {
  int parent;
  do {
    parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (parent < 0 && errno == EINTR);
  if (parent < 0) {
    madePackage made;
    made.dir = runtime::joinPath({dir, kPackageFolderName});
    made.err = errno == ENOENT || errno == ENOTDIR
                   ? base::newError(texts::folderMissing(dir))
                   : base::systemError(texts::couldNotOpen(dir), errno);
    return made;
  }
  base::UniqueFd parentFd(parent);
  bool created = false;
  madePackage made = makeIn(parent, dir, reference, arch, out, machine, created);
  // A folder this run made and could not fill goes again; one with files stays.
  if (made.err && created) (void)::unlinkat(parent, kPackageFolderName, AT_REMOVEDIR);
  return made;
}

}  // namespace classroom
